// PNG decoding through libspng.
#pragma once

#include <cstdio>

#include "dec/reader.h"

/// Reads the header (colour type, tRNS, eXIf orientation) without decoding pixels.
Result<DecoderHeader> png_read_header(std::FILE* file);

/// Decodes the whole image to RGBA8 (tRNS expanded) as stored; runs the size tests before allocating.
Result<DecodedImage> png_decode(std::FILE* file);
