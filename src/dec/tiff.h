// TIFF decoding through libtiff: the first directory.
#pragma once

#include <cstdio>
#include <expected>
#include <string>

#include "dec/reader.h"

/// Reads the first directory (size, alpha, orientation tag) without decoding pixels.
std::expected<DecoderHeader, std::string> tiff_read_header(std::FILE* file);

/// Decodes the first image to RGBA8 with straight alpha, as stored (the orientation tag is
/// reported, not applied); runs the size tests before allocating.
std::expected<DecodedImage, std::string> tiff_decode(std::FILE* file);
