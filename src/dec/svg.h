// SVG parsing and rasterising through librsvg and cairo.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "util/subprocess.h"

struct SvgDecoded {
    std::optional<Rgba8Image> pixels;  ///< present only when rendering was asked for
    std::uint32_t width = 0;           ///< the raster size
    std::uint32_t height = 0;
};

/// How long a renderer may take over one document; past it the renderer is ended and the document
/// is unreadable.
inline constexpr std::chrono::milliseconds SVG_RENDER_DEADLINE = std::chrono::seconds(60);

/// The name (argv[0]) under which this program runs as the SVG renderer of another of its processes;
/// the parent's process id follows as argv[1].
inline constexpr std::string_view SVG_RENDERER_NAME = "kestrin-cli svg-renderer";

/// What a pool of renderers starts, and how long it waits for one.
struct SvgRendererSetup {
    std::filesystem::path executable;                          ///< the program to start; empty: this one
    std::string name = std::string(SVG_RENDERER_NAME);         ///< its argv[0]; the parent's id follows
    std::chrono::milliseconds deadline = SVG_RENDER_DEADLINE;  ///< for one document, its reply included
};

/// Renderer processes, and the idle ones kept for the next documents: starting one costs tens of
/// milliseconds (the program's libraries load, fonts are looked up), so each serves many. Safe to
/// use from many threads at once; destroying it ends the idle renderers.
class SvgRenderers {
public:
    explicit SvgRenderers(SvgRendererSetup setup = {});
    SvgRenderers(const SvgRenderers&) = delete;
    SvgRenderers& operator=(const SvgRenderers&) = delete;

    /// Parses the document (with `render` also draws it) in a renderer, as svg_decode does. Fails like
    /// svg_decode, and with a Library error ("cannot start the SVG renderer: ...") when no renderer
    /// can be started and none runs that could serve instead.
    Result<SvgDecoded> decode(std::span<const std::uint8_t> document, bool render);
    /// From now on runs at most `count` renderers (at least 1) at once, busy or idle: a document
    /// waits for one when that many are busy. Idle ones beyond it end now, busy ones when done.
    void limit(std::size_t count);
    /// How many renderers are idle now.
    std::size_t idle_count();

private:
    // A renderer to send a document to, and whether it was idle (else it was started for it).
    struct Lent {
        ChildProcess child;
        bool was_idle = false;
    };
    Result<ChildProcess> start();
    Result<Lent> lend(bool fresh);
    void settle(ChildProcess child, ChildIo answered);
    void give_back(ChildProcess child);
    void drop(ChildProcess child);

    const SvgRendererSetup setup_;
    std::mutex lock_;
    std::condition_variable changed_;  // a renderer came back or ended
    std::vector<ChildProcess> idle_;
    std::size_t live_ = 0;  // idle, busy and being started
    std::size_t limit_ = std::numeric_limits<std::size_t>::max();
};

/// Parses the document and reports its raster size; with `render` also its pixels (one document
/// unit per pixel, straight alpha). The library runs in renderer processes of this program's own
/// (the process's SvgRenderers), so that a document that makes it end its process fails only itself.
/// Fails with the read's system error, UnreadableImage for a document that does not parse or render
/// (or ends the library's process, or outlasts SVG_RENDER_DEADLINE), TooLarge above MAX_PIXELS, and
/// a Library error when no renderer can be started.
Result<SvgDecoded> svg_decode(const std::filesystem::path& path, bool render);

/// SvgRenderers::limit of the renderers that svg_decode uses: a batch calls it with its worker count.
void limit_svg_renderers(std::size_t count);

/// The first call of every program's main that links the pipeline: records the program's own
/// executable for its renderers and returns nothing, or, when the arguments are those of an SVG
/// renderer, serves as one until its input ends and returns its exit status.
std::optional<int> entry_prologue(int argc, char** argv);

/// A document side in pixels: the ceiling, at least 1 (NaN gives 1), saturated at 4294967295.
std::uint32_t svg_raster_side(float units);
