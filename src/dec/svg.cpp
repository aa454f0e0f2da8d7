#include "dec/svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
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

// The status of a renderer whose parent ended before it could begin.
constexpr int RENDERER_ORPHANED_STATUS = 1;

// The parent's process id when the arguments are a renderer's: its name, then that id in decimal.
std::optional<pid_t> renderer_parent(int argc, char** argv) {
    if (argc != 2 || argv[0] != SVG_RENDERER_NAME) return std::nullopt;
    const std::string_view text = argv[1];
    pid_t parent = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parent);
    if (error != std::errc{} || end != text.data() + text.size() || parent <= 0) return std::nullopt;
    return parent;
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

// A renderer's answer to one request: whole (`result` is the document's outcome), or none because
// the renderer ended or ran past the deadline first.
struct Answer {
    ChildIo io = ChildIo::Ended;
    Result<SvgDecoded> result;
};

Answer cut_short(ChildIo io) { return Answer{io == ChildIo::Done ? ChildIo::Ended : io, {}}; }

// Reads the pixels that follow a reply header into straight RGBA.
ChildIo receive_pixels(ChildProcess& child, SvgDecoded& result, ChildDeadline deadline) {
    Rgba8Image image{result.width, result.height, Bytes(std::size_t{result.width} * result.height * 4)};
    if (const ChildIo io = child.receive(image.pixels.data(), image.pixels.size(), deadline); io != ChildIo::Done)
        return io;
    argb_words_to_rgba(image);
    unpremultiply_rgba(image);
    result.pixels = std::move(image);
    return ChildIo::Done;
}

// One request to a renderer, answered by the deadline. A reply that breaks the protocol counts as
// a renderer that ended.
Answer ask(ChildProcess& child, std::span<const std::uint8_t> document, bool render, ChildDeadline deadline) {
    std::uint8_t request[REQUEST_HEADER_SIZE];
    store_le<4>(request, render ? 1 : 0);
    store_le<4>(request + 4, static_cast<std::uint32_t>(document.size()));
    store_le<4>(request + 8, static_cast<std::uint32_t>(std::uint64_t{document.size()} >> 32));
    if (const ChildIo io = child.send(request, deadline); io != ChildIo::Done) return cut_short(io);
    if (const ChildIo io = child.send(document, deadline); io != ChildIo::Done) return cut_short(io);

    std::uint8_t header[REPLY_HEADER_SIZE];
    if (const ChildIo io = child.receive(header, sizeof header, deadline); io != ChildIo::Done) return cut_short(io);
    const std::uint32_t outcome = load_le<4>(header);
    SvgDecoded result{std::nullopt, load_le<4>(header + 4), load_le<4>(header + 8)};
    if (outcome != 0) {
        const std::uint32_t kind = outcome - 1;
        if (kind > static_cast<std::uint32_t>(ErrorKind::Library)) return cut_short(ChildIo::Ended);
        return Answer{ChildIo::Done, fail(static_cast<ErrorKind>(kind))};
    }
    if (result.width == 0 || result.height == 0 || std::uint64_t{result.width} * result.height > MAX_PIXELS)
        return cut_short(ChildIo::Ended);
    if (load_le<4>(header + 12) != 0) {
        if (const ChildIo io = receive_pixels(child, result, deadline); io != ChildIo::Done) return cut_short(io);
    }
    if (render && !result.pixels) return cut_short(ChildIo::Ended);
    return Answer{ChildIo::Done, std::move(result)};
}

constexpr std::string_view START_FAILURE = "cannot start the SVG renderer: ";

// A renderer that cannot be started fails the document with a text of its own, behind which the
// error is named by its symbol and number: its description would read as a missing or locked
// input file ("No such file or directory", "Permission denied").
std::unexpected<Error> start_failure(const Error& error) {
    const char* name = ::strerrorname_np(error.os_error);
    return fail_library(std::string(START_FAILURE) + (name != nullptr ? name : "unknown error") + " (system error " +
                        std::to_string(error.os_error) + ")");
}

SvgRenderers& process_renderers() {
    static SvgRenderers renderers;
    return renderers;
}

}  // namespace

SvgRenderers::SvgRenderers(SvgRendererSetup setup) : setup_(std::move(setup)) {}

Result<ChildProcess> SvgRenderers::start() {
    const std::vector<std::string> argv{setup_.name, std::to_string(::getpid())};
    return setup_.executable.empty() ? spawn_self(argv) : spawn_child(setup_.executable, argv);
}

// An idle renderer unless `fresh`, else a new one while fewer than the limit run (an idle one makes
// room for a new one); otherwise waits for a change. When none can be started while others run,
// waits for one of those too, unless `fresh`. Counted as live until given back or dropped.
Result<SvgRenderers::Lent> SvgRenderers::lend(bool fresh) {
    std::unique_lock guard(lock_);
    for (;;) {
        if (!idle_.empty() && (!fresh || live_ >= limit_)) {
            ChildProcess child = std::move(idle_.back());
            idle_.pop_back();
            if (!fresh) return Lent{std::move(child), true};
            --live_;
            guard.unlock();
            { [[maybe_unused]] const ChildProcess ended = std::move(child); }
            guard.lock();
            continue;
        }
        if (live_ < limit_) {
            ++live_;
            guard.unlock();
            auto started = start();
            guard.lock();
            if (started) return Lent{std::move(*started), false};
            --live_;
            changed_.notify_all();
            if (fresh || live_ == 0) return std::unexpected(std::move(started.error()));
        }
        changed_.wait(guard);
    }
}

void SvgRenderers::give_back(ChildProcess child) {
    {
        std::lock_guard guard(lock_);
        if (live_ <= limit_) {
            idle_.push_back(std::move(child));
            changed_.notify_one();
            return;
        }
    }
    drop(std::move(child));
}

// Ends a renderer (outside the lock: it is killed and reaped) and counts it out.
void SvgRenderers::drop(ChildProcess child) {
    { [[maybe_unused]] const ChildProcess ended = std::move(child); }
    std::lock_guard guard(lock_);
    --live_;
    changed_.notify_all();
}

// Keeps the renderer after a whole answer, and ends it otherwise (past the deadline too).
void SvgRenderers::settle(ChildProcess child, ChildIo answered) {
    if (answered == ChildIo::Done) {
        give_back(std::move(child));  // a refusal is a whole answer too, and leaves it sound
    } else {
        drop(std::move(child));
    }
}

Result<SvgDecoded> SvgRenderers::decode(std::span<const std::uint8_t> document, bool render) {
    auto lent = lend(false);
    if (!lent) return start_failure(lent.error());
    Answer answer = ask(lent->child, document, render, std::chrono::steady_clock::now() + setup_.deadline);
    settle(std::move(lent->child), answer.io);
    if (answer.io == ChildIo::Ended && lent->was_idle) {
        // An idle renderer that has ended (or was ended from outside) says nothing about the
        // document: a new one is given it once more, and only a new one that ends fails it.
        auto fresh = lend(true);
        if (!fresh) return start_failure(fresh.error());
        answer = ask(fresh->child, document, render, std::chrono::steady_clock::now() + setup_.deadline);
        settle(std::move(fresh->child), answer.io);
    }
    if (answer.io != ChildIo::Done) return unreadable();
    return std::move(answer.result);
}

void SvgRenderers::limit(std::size_t count) {
    std::vector<ChildProcess> surplus;
    {
        std::lock_guard guard(lock_);
        limit_ = std::max<std::size_t>(count, 1);
        while (live_ - surplus.size() > limit_ && !idle_.empty()) {
            surplus.push_back(std::move(idle_.back()));
            idle_.pop_back();
        }
    }
    for (ChildProcess& child : surplus) drop(std::move(child));
}

std::size_t SvgRenderers::idle_count() {
    std::lock_guard guard(lock_);
    return idle_.size();
}

Result<SvgDecoded> svg_decode(const std::filesystem::path& path, bool render) {
    const auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty()) return unreadable();
    return process_renderers().decode(*bytes, render);
}

void limit_svg_renderers(std::size_t count) { process_renderers().limit(count); }

std::optional<int> entry_prologue(int argc, char** argv) {
    if (const auto parent = renderer_parent(argc, argv)) {
        if (!begin_child_process(*parent)) return RENDERER_ORPHANED_STATUS;
        return serve_requests();
    }
    record_own_executable(argc > 0 ? argv[0] : nullptr);
    return std::nullopt;
}

std::uint32_t svg_raster_side(float units) {
    if (std::isnan(units)) return 1;
    const double side = std::max(1.0, std::ceil(static_cast<double>(units)));
    if (side >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(side);
}
