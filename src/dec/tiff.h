// TIFF decoding through libtiff: the first directory.
#pragma once

#include <cstdio>

#include "dec/reader.h"

/// Reads the first directory (size, alpha, orientation tag) without decoding pixels.
Result<DecoderHeader> tiff_read_header(std::FILE* file);

/// Decodes the first image to RGBA8 with straight alpha, as stored (the orientation tag is
/// reported, not applied); runs the size tests before allocating.
Result<DecodedImage> tiff_decode(std::FILE* file);
