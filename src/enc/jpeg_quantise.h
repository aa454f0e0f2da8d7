// The quantised DCT blocks of a whole image, computed by the encoder itself: colour conversion,
// chroma subsampling, edge replication, deringing, a floating-point DCT and trellis quantisation,
// written into the compressor's coefficient arrays for jpeg_write_coefficients.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include <jpeglib.h>

#include "core/error.h"
#include "core/image.h"

/// One component's blocks: the libjpeg array, its rows, and the size of the image's blocks in it
/// (the array may be larger, up to whole MCUs; those blocks stay zero).
struct ComponentBlocks {
    jvirt_barray_ptr array = nullptr;
    JBLOCKARRAY rows = nullptr;
    JDIMENSION width = 0;   // blocks
    JDIMENSION height = 0;  // blocks
    int h_samp = 1;
    int v_samp = 1;
    int table = 0;  // quantisation table slot
};

/// Y, Cb and Cr as the compressor will code them.
struct BlockImage {
    std::array<ComponentBlocks, 3> components{};
    int count = 0;
    int max_h = 1;
    int max_v = 1;
};

// The encoder holds these in the frame that a fatal library error jumps out of.
static_assert(std::is_trivially_destructible_v<BlockImage>);

/// Requests and realises a zeroed, whole-image array for each component of the compressor, whose
/// size, sampling and quantisation tables must already be set; a failure goes to error_exit.
BlockImage request_block_arrays(jpeg_compress_struct& cinfo);

/// Fills every block of `blocks` from the image's RGB with values chosen by the trellis for the
/// compressor's quantisation tables, the block rows shared out among up to `threads` threads (the
/// values are the same at every count); fails only when memory runs out.
Result<void> quantise_image(const Rgba8Image& image, const jpeg_compress_struct& cinfo, BlockImage& blocks,
                            unsigned threads = 1);
