#include "dec/svg.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <cairo.h>
#include <librsvg/rsvg.h>

#include "core/limits.h"
#include "dsp/alpha.h"
#include "fmt/bytes.h"
#include "util/file_io.h"
#include "util/owned.h"
#include "util/subprocess.h"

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
    // The raster is at least one pixel a side, and so is the viewport: a side of 0 upsets the library.
    const RsvgRectangle viewport{0, 0, std::max(size.width, 1.0), std::max(size.height, 1.0)};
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

// ---- the renderer process ------------------------------------------------------------------
//
// A renderer serves one request after another on its standard input and output. A request is a
// header of three little-endian words (whether to draw, the document's length in two halves) and
// the document. The answer is a header of four words (the outcome, the raster's width and height,
// whether pixels follow), then cairo's premultiplied ARGB words, row by row.

constexpr std::size_t REQUEST_HEADER_SIZE = 12;
constexpr std::size_t REPLY_HEADER_SIZE = 16;

struct ReplyHeader {
    std::uint32_t outcome = 0;  // 0 for success, else 1 + the ErrorKind
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixels = 0;
};

bool write_fully(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_fully(int fd, std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::read(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool reply(const ReplyHeader& header, const Bytes* pixels = nullptr) {
    std::uint8_t bytes[REPLY_HEADER_SIZE];
    store_le<4>(bytes, header.outcome);
    store_le<4>(bytes + 4, header.width);
    store_le<4>(bytes + 8, header.height);
    store_le<4>(bytes + 12, header.pixels);
    return write_fully(STDOUT_FILENO, bytes, sizeof bytes) &&
           (pixels == nullptr || write_fully(STDOUT_FILENO, pixels->data(), pixels->size()));
}

bool reply_failure(ErrorKind kind) { return reply(ReplyHeader{1 + static_cast<std::uint32_t>(kind), 0, 0, 0}); }

// Parses the document (and with `render` draws it) with the library, which may end the process
// when a document upsets it; only the renderer's process ends then.
bool answer(const Bytes& document, bool render) {
    GError* raw_error = nullptr;
    const HandlePtr handle(rsvg_handle_new_from_data(document.data(), document.size(), &raw_error));
    const GErrorPtr error(raw_error);
    if (!handle) return reply_failure(ErrorKind::UnreadableImage);
    rsvg_handle_set_dpi(handle.get(), DPI);

    const DocumentSize size = document_size(handle.get());
    const ReplyHeader sized{0, svg_raster_side(static_cast<float>(size.width)),
                            svg_raster_side(static_cast<float>(size.height)), 0};
    if (std::uint64_t{sized.width} * std::uint64_t{sized.height} > MAX_PIXELS) return reply_failure(ErrorKind::TooLarge);
    if (!render) return reply(sized);

    Rgba8Image image{sized.width, sized.height, Bytes(std::size_t{sized.width} * sized.height * 4)};  // transparent
    if (!render_document(handle.get(), size, image)) return reply_failure(ErrorKind::UnreadableImage);
    ReplyHeader drawn = sized;
    drawn.pixels = 1;
    return reply(drawn, &image.pixels);
}

// The renderer's loop: one request after another, until its standard input ends.
int serve_requests() {
    for (;;) {
        std::uint8_t header[REQUEST_HEADER_SIZE];
        if (!read_fully(STDIN_FILENO, header, sizeof header)) return 0;
        const bool render = load_le<4>(header) != 0;
        const std::uint64_t length = std::uint64_t{load_le<4>(header + 4)} | std::uint64_t{load_le<4>(header + 8)} << 32;
        Bytes document(static_cast<std::size_t>(length));
        if (!read_fully(STDIN_FILENO, document.data(), document.size())) return 1;
        if (!answer(document, render)) return 1;
    }
}

// Renderer processes started earlier and idle now: starting one costs tens of milliseconds (the
// program's libraries load, fonts are looked up), so each serves many documents. One that ends
// without a whole answer is not kept.
class RendererPool {
public:
    std::optional<ChildProcess> take() {
        std::lock_guard guard(lock_);
        if (idle_.empty()) return std::nullopt;
        ChildProcess child = std::move(idle_.back());
        idle_.pop_back();
        return child;
    }
    void give_back(ChildProcess child) {
        std::lock_guard guard(lock_);
        idle_.push_back(std::move(child));
    }

private:
    std::mutex lock_;
    std::vector<ChildProcess> idle_;
};

RendererPool& renderer_pool() {
    static RendererPool pool;
    return pool;
}

// One request to a renderer: its answer, or nothing when the renderer ended without a whole one.
std::optional<Result<SvgDecoded>> ask(ChildProcess& child, const Bytes& document, bool render) {
    std::uint8_t request[REQUEST_HEADER_SIZE];
    store_le<4>(request, render ? 1 : 0);
    store_le<4>(request + 4, static_cast<std::uint32_t>(document.size()));
    store_le<4>(request + 8, static_cast<std::uint32_t>(std::uint64_t{document.size()} >> 32));
    if (!child.send(request) || !child.send(document)) return std::nullopt;

    std::uint8_t header[REPLY_HEADER_SIZE];
    if (!child.receive(header, sizeof header)) return std::nullopt;
    const std::uint32_t outcome = load_le<4>(header);
    SvgDecoded result{std::nullopt, load_le<4>(header + 4), load_le<4>(header + 8)};
    if (outcome != 0) {
        const std::uint32_t kind = outcome - 1;
        if (kind > static_cast<std::uint32_t>(ErrorKind::Library)) return std::nullopt;
        return Result<SvgDecoded>(fail(static_cast<ErrorKind>(kind)));
    }
    if (result.width == 0 || result.height == 0 || std::uint64_t{result.width} * result.height > MAX_PIXELS)
        return std::nullopt;
    if (load_le<4>(header + 12) != 0) {
        Rgba8Image image{result.width, result.height, Bytes(std::size_t{result.width} * result.height * 4)};
        if (!child.receive(image.pixels.data(), image.pixels.size())) return std::nullopt;
        argb_words_to_rgba(image);
        unpremultiply_rgba(image);
        result.pixels = std::move(image);
    }
    if (render && !result.pixels) return std::nullopt;
    return Result<SvgDecoded>(std::move(result));
}

// Hands the document to a renderer process and takes its answer; a renderer that ends without a
// whole answer (the library gave up on the document and ended its process) makes the document
// unreadable.
Result<SvgDecoded> render_in_child(const Bytes& document, bool render) {
    std::optional<ChildProcess> child = renderer_pool().take();
    if (!child) {
        auto started = spawn_self({std::string(SVG_RENDERER_NAME)});
        if (!started) return std::unexpected(started.error());
        child.emplace(std::move(*started));
    }
    auto answered = ask(*child, document, render);
    if (!answered) return unreadable();
    renderer_pool().give_back(std::move(*child));  // a whole answer, a refusal too, leaves it sound
    return std::move(*answered);
}

}  // namespace

Result<SvgDecoded> svg_decode(const std::filesystem::path& path, bool render) {
    const auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty()) return unreadable();
    return render_in_child(*bytes, render);
}

std::optional<int> run_internal_entry(int argc, char** argv) {
    if (argc != 1 || argv[0] != SVG_RENDERER_NAME) return std::nullopt;
    return serve_requests();
}

std::uint32_t svg_raster_side(float units) {
    if (std::isnan(units)) return 1;
    const double side = std::max(1.0, std::ceil(static_cast<double>(units)));
    if (side >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(side);
}
