// PNG encoding: the palette-quantised PNG through libimagequant, and the lossless RGBA PNG.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/image.h"

/// An indexed PNG: the image quantised to at most palette_colors_for_quality colours (dithered),
/// every row Sub-filtered, with a tRNS chunk only when a palette entry is not opaque; the quantiser
/// may use `threads` threads. Fails with the quantiser's failure name or the PNG writer's text.
Result<Bytes> encode_indexed_png(const Rgba8Image& image, std::uint8_t quality, unsigned threads);

/// An 8-bit RGBA PNG with adaptive row filters. Fails with the PNG writer's text.
Result<Bytes> encode_rgba_png(const Rgba8Image& image);

/// The largest palette of the indexed PNG at this quality (1..100).
unsigned palette_colors_for_quality(std::uint8_t quality);
