// WebP decoding through libwebp; animated files give their first frame on the canvas.
#pragma once

#include <cstdio>

#include "dec/reader.h"

/// Reads the RIFF header and the chunk headers it needs (size, alpha, EXIF orientation) without
/// decoding pixels. A stream that is not RIFF fails with "Invalid RIFF signature".
Result<DecoderHeader> webp_read_header(std::FILE* file);

/// Reads the whole stream and decodes it (the first frame of an animation) to RGBA8 as stored;
/// runs the size tests before allocating.
Result<DecodedImage> webp_decode(std::FILE* file);
