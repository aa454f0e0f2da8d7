// SVG parsing and rasterising through librsvg and cairo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/image.h"

struct SvgDecoded {
    std::optional<Rgba8Image> pixels;  ///< present only when rendering was asked for
    std::uint32_t width = 0;           ///< the raster size
    std::uint32_t height = 0;
};

/// Parses the document and reports its raster size; with `render` also its pixels (one document
/// unit per pixel, straight alpha). The library runs in renderer processes of this program's own,
/// so that a document that makes it end its process fails only itself. Fails with the read's system error,
/// UnreadableImage for a document that does not parse or render (or ends the library's process),
/// and TooLarge above MAX_PIXELS.
Result<SvgDecoded> svg_decode(const std::filesystem::path& path, bool render);

/// The name (argv[0]) under which this program runs as the SVG renderer of another of its processes.
inline constexpr std::string_view SVG_RENDERER_NAME = "kestrin-cli svg-renderer";

/// Runs the SVG renderer when the arguments are its name alone: it serves requests on standard input
/// with answers on standard output, until its input ends. The exit status then; nothing for any
/// other arguments.
std::optional<int> run_internal_entry(int argc, char** argv);

/// A document side in pixels: the ceiling, at least 1 (NaN gives 1), saturated at 4294967295.
std::uint32_t svg_raster_side(float units);
