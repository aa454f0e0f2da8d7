// BMP decoding through stb_image.
#pragma once

#include <cstdio>

#include "dec/reader.h"

/// Reads the file and info headers without decoding pixels. has_alpha is true when the pixels
/// carry a fourth channel: an alpha mask in the header, or 32 bits per pixel without masks
/// (whose fourth byte is taken as alpha unless it is 0 everywhere).
Result<DecoderHeader> bmp_read_header(std::FILE* file);

/// Decodes the whole image to RGBA8 (top row first); runs the size tests before allocating.
/// A file that ends before its last pixel fails as truncated.
Result<DecodedImage> bmp_decode(std::FILE* file);
