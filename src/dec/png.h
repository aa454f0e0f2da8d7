// PNG decoding through libspng.
#pragma once

#include <cstdio>
#include <expected>
#include <string>

#include "dec/reader.h"

/// Reads the header (colour type, tRNS, eXIf orientation) without decoding pixels.
std::expected<DecoderHeader, std::string> png_read_header(std::FILE* file);

/// Decodes the whole image to RGBA8 (tRNS expanded) as stored; runs the size tests before allocating.
std::expected<DecodedImage, std::string> png_decode(std::FILE* file);
