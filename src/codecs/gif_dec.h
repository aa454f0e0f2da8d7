// GIF decoding through giflib: the first frame on its logical screen.
#pragma once

#include <cstdio>
#include <expected>
#include <string>

#include "reader.h"

/// Reads the screen descriptor (the canvas size) without decoding pixels; has_alpha is always true.
std::expected<DecoderHeader, std::string> gif_read_header(std::FILE* file);

/// Decodes the first frame onto a transparent RGBA8 canvas of the screen size; runs the size
/// tests before allocating.
std::expected<DecodedImage, std::string> gif_decode(std::FILE* file);
