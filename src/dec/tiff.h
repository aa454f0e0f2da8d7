// TIFF decoding through libtiff: the first directory.
#pragma once

#include <cstdio>

#include "dec/reader.h"

/// Reads the first directory (size, alpha, orientation tag) without decoding pixels; a directory
/// that runs past the end of the file fails as a truncated file.
Result<DecoderHeader> tiff_read_header(std::FILE* file);

/// Decodes the first image to RGBA8 with straight alpha, as stored (the orientation tag is
/// reported, not applied). Before anything of the image's size is allocated: the size tests, a
/// damaged file when a tile is larger than the image needs or the strips or tiles are not all in
/// the file, and OutOfMemory when one tile or scanline would exceed the decoding allocation cap.
Result<DecodedImage> tiff_decode(std::FILE* file);
