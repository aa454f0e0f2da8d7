// AVIF encoding through libavif with the aom encoder.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/image.h"

/// How an AV1 frame of some size is cut into tiles: 2^rows_log2 rows of 2^cols_log2 columns.
struct AvifTiling {
    int rows_log2 = 0;
    int cols_log2 = 0;

    bool operator==(const AvifTiling&) const = default;
};

/// The tiling of an AVIF of this size, from the size alone: at most 8 tiles, none narrower or lower
/// than 512 pixels, the longer side split first. Never fails.
AvifTiling avif_tiling(std::uint32_t width, std::uint32_t height);

struct avifImage;  // libavif's image: the planes the encoder codes

/// Releases libavif's image.
struct AvifImageRelease {
    void operator()(avifImage* image) const;
};

/// An image converted once into the planes the AV1 encoder codes, for encodes at any quality.
struct AvifFrame {
    std::unique_ptr<avifImage, AvifImageRelease> planes;
    bool lossless = false;
};

/// The planes of `image` as encode_avif makes them for lossy or lossless output. Fails as encode_avif
/// does before it encodes (the side and area limits, OutOfMemory, libavif's text).
Result<AvifFrame> prepare_avif_frame(const Rgba8Image& image, bool lossless);

/// The bytes encode_avif gives at this quality, from planes made once; several threads may encode
/// one frame at the same time. Fails with libavif's text, or OutOfMemory.
Result<Bytes> encode_avif_frame(const AvifFrame& frame, std::uint8_t quality, unsigned threads = 1);

/// An AVIF at this quality (1..100): lossy in 4:2:0 (BT.601, full range) at speed 6, or lossless in
/// 4:4:4 (identity matrix) at speed 4; an opaque image gets no alpha plane. The encoder may use up to
/// `threads` threads; the bytes are the same at every count. Fails for an image that libavif's own
/// decoder would refuse (a side over 32768 pixels), and with libavif's text.
Result<Bytes> encode_avif(const Rgba8Image& image, std::uint8_t quality, bool lossless, unsigned threads = 1);

/// The AV1 quantiser (0 best .. 63 worst) of colour and alpha for an AVIF at this quality (1..100).
int avif_quantizer_for_quality(std::uint8_t quality);
