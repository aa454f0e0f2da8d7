// PNG decoding through libspng, which never sees the text chunks and the ICC profile: they are
// passed over unread, so that their contents cost nothing however far they inflate.
#pragma once

#include <cstdio>

#include "dec/reader.h"

/// Reads the header (colour type, tRNS, eXIf orientation) without decoding pixels; a file cut short
/// fails as truncated.
Result<DecoderHeader> png_read_header(std::FILE* file);

/// Decodes the whole image to RGBA8 (tRNS expanded) as stored; runs the size tests before allocating.
Result<DecodedImage> png_decode(std::FILE* file);
