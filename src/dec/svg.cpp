#include "dec/svg.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <cairo.h>
#include <librsvg/rsvg.h>

#include "core/limits.h"
#include "dsp/alpha.h"
#include "util/file_io.h"
#include "util/owned.h"

namespace {

using HandlePtr = Owned<RsvgHandle, g_object_unref>;
using SurfacePtr = Owned<cairo_surface_t, cairo_surface_destroy>;
using CairoPtr = Owned<cairo_t, cairo_destroy>;
using GErrorPtr = Owned<GError, g_error_free>;

// Lengths in physical units are converted at the usual CSS resolution.
constexpr double DPI = 96.0;
// The size of a document that gives neither a size nor a viewBox, and the base of its percentages.
constexpr double DEFAULT_SIDE = 100.0;
// The font size a document's em and ex lengths refer to when librsvg cannot resolve them itself.
constexpr double DEFAULT_FONT_SIZE = 12.0;
// The largest side of a cairo image surface; larger rasters are rendered in tiles.
constexpr std::uint32_t MAX_SURFACE_SIDE = 32767;

std::unexpected<Error> unreadable() { return fail(ErrorKind::UnreadableImage); }

// A width or height that librsvg could not resolve to pixels (a percentage, or a lone em/ex).
double length_in_pixels(const RsvgLength& length, bool has_viewbox, double viewbox_side) {
    switch (length.unit) {
        case RSVG_UNIT_PERCENT: return length.length * (has_viewbox ? viewbox_side : DEFAULT_SIDE);
        case RSVG_UNIT_PX: return length.length;
        case RSVG_UNIT_EM: return length.length * DEFAULT_FONT_SIZE;
        case RSVG_UNIT_EX: return length.length * DEFAULT_FONT_SIZE / 2.0;
        case RSVG_UNIT_IN: return length.length * DPI;
        case RSVG_UNIT_CM: return length.length * DPI / 2.54;
        case RSVG_UNIT_MM: return length.length * DPI / 25.4;
        case RSVG_UNIT_PT: return length.length * DPI / 72.0;
        case RSVG_UNIT_PC: return length.length * DPI / 6.0;
    }
    return length.length;
}

struct DocumentSize {
    double width = 0;
    double height = 0;
};

// The document's own size in pixels: its width and height, else its viewBox, else 100 x 100.
DocumentSize document_size(RsvgHandle* handle) {
    DocumentSize size;
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &size.width, &size.height)) return size;
    gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
    RsvgLength width{1.0, RSVG_UNIT_PERCENT}, height{1.0, RSVG_UNIT_PERCENT};
    RsvgRectangle viewbox{0, 0, 0, 0};
    rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width, &has_height, &height, &has_viewbox, &viewbox);
    if (!has_width) width = {1.0, RSVG_UNIT_PERCENT};
    if (!has_height) height = {1.0, RSVG_UNIT_PERCENT};
    size.width = length_in_pixels(width, has_viewbox, viewbox.width);
    size.height = length_in_pixels(height, has_viewbox, viewbox.height);
    return size;
}

// Renders the document at one unit per pixel onto the zeroed buffer, which holds cairo's
// premultiplied native-endian ARGB words afterwards. Tiles keep each surface within cairo's limits.
bool render_document(RsvgHandle* handle, const DocumentSize& size, Rgba8Image& image) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width));
    if (stride < 0 || static_cast<std::uint64_t>(stride) != std::uint64_t{image.width} * 4) return false;
    const RsvgRectangle viewport{0, 0, size.width, size.height};
    for (std::uint32_t y = 0; y < image.height; y += MAX_SURFACE_SIDE) {
        for (std::uint32_t x = 0; x < image.width; x += MAX_SURFACE_SIDE) {
            const auto tile_width = static_cast<int>(std::min(MAX_SURFACE_SIDE, image.width - x));
            const auto tile_height = static_cast<int>(std::min(MAX_SURFACE_SIDE, image.height - y));
            unsigned char* origin = image.pixels.data() + std::size_t{y} * static_cast<std::size_t>(stride) +
                                    std::size_t{x} * 4;
            const SurfacePtr surface(
                cairo_image_surface_create_for_data(origin, CAIRO_FORMAT_ARGB32, tile_width, tile_height, stride));
            if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
            const CairoPtr cr(cairo_create(surface.get()));
            if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
            cairo_translate(cr.get(), -static_cast<double>(x), -static_cast<double>(y));
            GError* raw_error = nullptr;
            const gboolean rendered = rsvg_handle_render_document(handle, cr.get(), &viewport, &raw_error);
            const GErrorPtr error(raw_error);
            cairo_surface_flush(surface.get());
            if (!rendered) return false;
        }
    }
    return true;
}

// Cairo's native-endian 0xAARRGGBB words become R, G, B, A bytes, in place.
void argb_words_to_rgba(Rgba8Image& image) {
    std::uint8_t* p = image.pixels.data();
    const std::uint8_t* end = p + image.pixels.size();
    for (; p != end; p += 4) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        p[0] = static_cast<std::uint8_t>(word >> 16);
        p[1] = static_cast<std::uint8_t>(word >> 8);
        p[2] = static_cast<std::uint8_t>(word);
        p[3] = static_cast<std::uint8_t>(word >> 24);
    }
}

}  // namespace

Result<SvgDecoded> svg_decode(const std::filesystem::path& path, bool render) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty()) return unreadable();

    GError* raw_error = nullptr;
    const HandlePtr handle(rsvg_handle_new_from_data(bytes->data(), bytes->size(), &raw_error));
    const GErrorPtr error(raw_error);
    if (!handle) return unreadable();
    rsvg_handle_set_dpi(handle.get(), DPI);

    const DocumentSize size = document_size(handle.get());
    SvgDecoded result{std::nullopt, svg_raster_side(static_cast<float>(size.width)),
                      svg_raster_side(static_cast<float>(size.height))};
    if (std::uint64_t{result.width} * std::uint64_t{result.height} > MAX_PIXELS)
        return fail(ErrorKind::TooLarge);
    if (!render) return result;
    bytes = {};  // the parsed document no longer needs the file's bytes

    Rgba8Image image{result.width, result.height, Bytes(std::size_t{result.width} * result.height * 4)};  // transparent
    if (!render_document(handle.get(), size, image)) return unreadable();
    argb_words_to_rgba(image);
    unpremultiply_rgba(image);
    result.pixels = std::move(image);
    return result;
}

std::uint32_t svg_raster_side(float units) {
    if (std::isnan(units)) return 1;
    const double side = std::max(1.0, std::ceil(static_cast<double>(units)));
    if (side >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(side);
}
