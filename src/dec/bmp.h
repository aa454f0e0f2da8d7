// BMP decoding: the core, info, V2, V3, V4 and V5 headers; palettes of 1, 2, 4 and 8 bits, 16-, 24-
// and 32-bit pixels with or without bit field masks, and run-length coded data.
#pragma once

#include <cstdio>

#include "dec/reader.h"

/// Reads the headers, the masks and the palette (nothing of the pixel data); fails for a coding
/// or header it does not know, damaged or cut headers, and the size tests. has_alpha is true when
/// the pixels carry a fourth channel: a non-zero alpha mask, or 32 bits per pixel without bit fields
/// (whose fourth byte is taken as alpha unless it is 0 everywhere), or run-length coding.
Result<DecoderHeader> bmp_read_header(std::FILE* file);

/// Decodes the whole image to RGBA8 (top row first); runs the size tests before allocating.
/// A file that ends before its last pixel fails as truncated.
Result<DecodedImage> bmp_decode(std::FILE* file);
