// JPEG decoding through libjpeg-turbo.
#pragma once

#include <cstdio>

#include "dec/reader.h"

/// Reads the header (and the EXIF orientation) without decoding pixels.
Result<DecoderHeader> jpeg_read_header(std::FILE* file);

/// Decodes the whole image to RGBA8 as stored (CMYK inks turned into RGB); runs the size tests
/// before allocating. A file that ends before all of its image data fails as damaged; one that
/// lacks no more than its end-of-image marker is whole.
Result<DecodedImage> jpeg_decode(std::FILE* file);
