// PNG encoding: the palette-quantised PNG through libimagequant, and the lossless RGBA PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/image.h"

/// An indexed PNG (bit depth 8, chunks IHDR, PLTE, tRNS only when a palette entry is not opaque,
/// IDAT, IEND): the image quantised to at most palette_colors_for_quality colours (dithered), every
/// row Sub-filtered, deflated at level 9; the quantiser may use `threads` threads, which change no
/// byte. Fails with the quantiser's failure name, or OutOfMemory.
Result<Bytes> encode_indexed_png(const Rgba8Image& image, std::uint8_t quality, unsigned threads);

/// An 8-bit RGBA PNG (chunks IHDR, IDAT, IEND), each row filtered with the one of Sub, Up, Average
/// and Paeth whose bytes taken as signed have the smallest sum of magnitudes (the first of them on a
/// tie; rows of 2^24 bytes or more unfiltered), deflated at level 9. Fails with "invalid image
/// width" or "invalid image height" for a side of 0 or above 2^31 - 1, or with OutOfMemory.
Result<Bytes> encode_rgba_png(const Rgba8Image& image);

/// The largest palette of the indexed PNG at this quality (1..100).
unsigned palette_colors_for_quality(std::uint8_t quality);

/// The largest data of one PNG chunk: 2^31 - 1 bytes.
inline constexpr std::size_t PNG_CHUNK_LIMIT = 0x7FFF'FFFF;

/// Appends the zlib stream as consecutive IDAT chunks of `limit` bytes each but the last (`limit`
/// held in 1..PNG_CHUNK_LIMIT); a single empty chunk for an empty stream.
void append_idat_chunks(Bytes& out, std::span<const std::uint8_t> zlib, std::size_t limit = PNG_CHUNK_LIMIT);
