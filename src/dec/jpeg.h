// JPEG decoding through libjpeg-turbo.
#pragma once

#include <cstdio>
#include <expected>
#include <string>

#include "dec/reader.h"

/// Reads the header (and the EXIF orientation) without decoding pixels.
std::expected<DecoderHeader, std::string> jpeg_read_header(std::FILE* file);

/// Decodes the whole image to RGBA8 as stored; runs the size tests before allocating.
std::expected<DecodedImage, std::string> jpeg_decode(std::FILE* file);
