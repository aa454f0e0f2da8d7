// GIF decoding through giflib: the first frame on its logical screen, and the frame count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "dec/reader.h"

/// Reads the screen descriptor (the canvas size) without decoding pixels; has_alpha is always true.
Result<DecoderHeader> gif_read_header(std::FILE* file);

/// Decodes the first frame onto a transparent RGBA8 canvas of the screen size; runs the size
/// tests before allocating.
Result<DecodedImage> gif_decode(std::FILE* file);

/// The number of frames in the file, at least 1: counted without decoding, stopping at the
/// first read error; 1 when the file cannot be opened or has no readable header.
std::uint32_t count_gif_frames(const std::filesystem::path& path);
