// SVG parsing and rasterising through librsvg and cairo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/image.h"

struct SvgDecoded {
    std::optional<Rgba8Image> pixels;  ///< present only when rendering was asked for
    std::uint32_t width = 0;           ///< the raster size
    std::uint32_t height = 0;
};

/// Parses the document and reports its raster size; with `render` also its pixels (one document
/// unit per pixel, straight alpha). Fails with the read's system error, UnreadableImage for a
/// document that does not parse or render, and TooLarge above MAX_PIXELS.
Result<SvgDecoded> svg_decode(const std::filesystem::path& path, bool render);

/// A document side in pixels: the ceiling, at least 1 (NaN gives 1), saturated at 4294967295.
std::uint32_t svg_raster_side(float units);
