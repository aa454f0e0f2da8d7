// The quantisation tables of the JPEG encoder: one tuned 8x8 table for luma and chroma alike.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

/// The tuned table's 64 steps in natural (row-major) order, before any quality scaling.
extern const std::array<unsigned, 64> TUNED_QUANT_TABLE;

/// Installs the tuned table, scaled for the quality 1..100, as tables 0 (luma) and 1 (chroma),
/// steps above 255 allowed; a fatal library error goes to the compressor's error_exit.
void install_tuned_quant_tables(jpeg_compress_struct& cinfo, int quality);
