/*
 * Tests the SVG decoder along several paths. svg_raster_side rounds document units to raster
 * sides. svg_decode, given a file path, either reads only the size (render false) or also draws
 * straight RGBA (render true). The SvgRenderers pool serves documents from renderer child
 * processes. Most tests write a document into a TempDir, decode it, and inspect pixels through
 * pixel_at against RED and CLEAR. Renderer processes started by svg_decode stay alive after it
 * returns, and several pools can exist in one process. The process tests therefore find renderers
 * by name among this process's children and compare against a set taken before the test. They use
 * signals, /proc and pidfds to check when renderers end and which descriptors they hold.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "child_processes.h"
#include "dec/svg.h"
#include "image/messages.h"
#include "support.h"
#include "util/subprocess.h"

namespace {

using test_support::TempDir;
using test_support::write_file;
using test_support::pixel_at;
using test_support::Rgba;
using test_support::rgba_text;

// Builds a whole document with the SVG namespace always set, so cases vary only the root's
// attributes and its content; empty attributes still leave a well-formed start tag.
std::string svg(std::string_view attributes, std::string_view body = "") {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + std::string(attributes) + ">" + std::string(body) + "</svg>";
}

// Renders the document from a file and checks the pixel buffer's shape.
Rgba8Image render(const TempDir& dir, const std::string& document, std::uint32_t width, std::uint32_t height) {
    // Every call writes the same file name, so a later render in the same directory overwrites the
    // earlier document.
    const auto path = dir / "image.svg";
    write_file(path, document);
    auto result = svg_decode(path, true);
    // The message is built only on failure, since error() may be read only from a failed result.
    EXPECT_TRUE(result.has_value()) << (result ? "" : user_message(result.error()));
    // On failure an empty image is returned after the failed expectation; callers that index
    // pixels check for emptiness first.
    if (!result || !result->pixels) return {};
    EXPECT_EQ(result->width, width);
    EXPECT_EQ(result->height, height);
    EXPECT_EQ(result->pixels->width, width);
    EXPECT_EQ(result->pixels->height, height);
    // The product is taken in size_t, so a large side such as 40000 does not overflow 32-bit
    // arithmetic before the comparison.
    EXPECT_EQ(result->pixels->pixels.size(), std::size_t{width} * height * 4);
    return std::move(*result->pixels);
}

// Anything the document does not cover must come out as CLEAR, all zero, because the raster starts
// transparent.
constexpr Rgba RED{255, 0, 0, 255};
constexpr Rgba CLEAR{0, 0, 0, 0};

// The side is the ceiling of the units, at least 1, saturating at the uint32 maximum. For example,
// 10.2 gives 11, while 0, negatives, NaN and negative infinity give 1. 16383.01 goes up to 16384;
// the exact float 4294967040 is kept, and 1e10 or infinity saturate.
TEST(SvgRasterSide, CeilingAtLeastOneSaturating) {
    struct Case {
        float units;
        std::uint32_t side;
    };
    const Case cases[] = {
        {10.2f, 11},
        {0.3f, 1},
        {1.0f, 1},
        {0.0f, 1},
        {-5.5f, 1},
        {16383.0f, 16383},
        {16383.01f, 16384},
        {4294967040.0f, 4294967040u},  // the largest float below 2^32
        {1e10f, 4294967295u},
        {std::numeric_limits<float>::infinity(), 4294967295u},
        {-std::numeric_limits<float>::infinity(), 1},
        {std::numeric_limits<float>::quiet_NaN(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        EXPECT_EQ(svg_raster_side(c.units), c.side);
    }
}

// Size-only decoding runs with render false. With no size and no viewBox the raster is 100 square.
// A viewBox alone gives its own width and height, and 50% of a 40-unit viewBox is 20. At 96 dpi,
// 25.4 mm equals 1 in, which is 96 pixels; 12 pt is 12 x 96 / 72 = 16, and 2 pc is 24 pt, which is
// 32.
TEST(SvgDecode, RasterSizeFromTheDocument) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string document;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"fractional", svg("width=\"10.2\" height=\"0.3\""), 11, 1},
        {"no size, no viewBox", svg(""), 100, 100},
        {"viewBox only", svg("viewBox=\"0 0 30 20\""), 30, 20},
        {"percent of viewBox", svg("width=\"50%\" viewBox=\"0 0 40 10\""), 20, 10},
        {"physical units at 96 dpi", svg("width=\"25.4mm\" height=\"1in\""), 96, 96},
        {"points and picas", svg("width=\"12pt\" height=\"2pc\""), 16, 32},
        {"zero width", svg("width=\"0\" height=\"5\""), 1, 5},
        {"16383 square", svg("width=\"16383\" height=\"16383\""), 16383, 16383},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "doc.svg";
        write_file(path, c.document);
        const auto result = svg_decode(path, false);
        ASSERT_TRUE(result.has_value()) << user_message(result.error());
        EXPECT_EQ(result->width, c.width);
        EXPECT_EQ(result->height, c.height);
        // Without rendering no pixel buffer is produced at all, not even an empty one.
        EXPECT_FALSE(result->pixels.has_value());
    }
}

TEST(SvgDecode, FailuresAreWordedForTheUser) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view message;
    };
    // One column more than the 16383 square that decodes in the previous test is already refused
    // as too large.
    const Case cases[] = {
        {"huge.svg", svg("width=\"20000\" height=\"20000\""), MSG_IMAGE_TOO_LARGE},
        {"just-over.svg", svg("width=\"16384\" height=\"16383\""), MSG_IMAGE_TOO_LARGE},
        {"garbage.svg", "this is not XML at all \x01\x02", MSG_UNREADABLE_IMAGE},
        {"not-svg.svg", "<html><body/></html>", MSG_UNREADABLE_IMAGE},
        {"unclosed.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\"", MSG_UNREADABLE_IMAGE},
        {"empty.svg", "", MSG_UNREADABLE_IMAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        // Each bad file is tried in both modes, so size-only reading refuses it with the same
        // message as drawing.
        for (bool render : {false, true}) {
            const auto result = svg_decode(dir / c.name, render);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(user_message(result.error()), c.message);
        }
    }
    const auto missing = svg_decode(dir / "missing.svg", true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(user_message(missing.error()), MSG_FILE_NOT_FOUND);
    // The path names a directory, so the failure carries the EISDIR text rather than a not-found
    // message.
    const auto directory = svg_decode(dir.path(), false);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(user_message(directory.error()), io_error_message(EISDIR));
}

// Some documents make the library end its process when they are drawn. It runs in renderer
// processes of the program's own, so such a document fails alone and the next one is drawn as ever.
TEST(SvgDecode, DocumentThatEndsTheRendererFailsOnlyItself) {
    TempDir dir;
    write_file(dir / "ends.svg", svg("width=\"40\" height=\"30\"", "<text font-size=\"1e30\">x</text>"));
    const std::string good = svg("width=\"4\" height=\"3\"", "<rect width=\"2\" height=\"3\" fill=\"#ff0000\"/>");
    // Two rounds show that the pool recovers more than once: after each renderer dies, a good
    // document still draws correctly.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto ended = svg_decode(dir / "ends.svg", true);
        ASSERT_FALSE(ended.has_value());
        EXPECT_EQ(user_message(ended.error()), MSG_UNREADABLE_IMAGE);
        const Rgba8Image image = render(dir, good, 4, 3);
        // 4 x 3 pixels of 4 bytes each.
        ASSERT_EQ(image.pixels.size(), 48u);
        EXPECT_EQ(pixel_at(image, 0, 0), RED);
        EXPECT_EQ(pixel_at(image, 3, 2), CLEAR);
    }
    // Its size is read without drawing it.
    const auto size = svg_decode(dir / "ends.svg", false);
    ASSERT_TRUE(size.has_value()) << user_message(size.error());
    EXPECT_EQ(size->width, 40u);
    EXPECT_EQ(size->height, 30u);
}

// A side of 0 gives a raster of one pixel, and the document is drawn into a viewport of one unit.
TEST(SvgDecode, ZeroSideIsDrawnOneUnitWide) {
    TempDir dir;
    // With no width the side falls back to 100, as in the no-size case, and height 0 becomes one
    // row: 100 x 1 x 4 = 400 bytes.
    const Rgba8Image image = render(dir, svg("height=\"0\"", "<circle r=\"10\" filter=\"url(#x)\"/>"), 100, 1);
    EXPECT_EQ(image.pixels.size(), 400u);
}

// The rect spans x from 1 to 3, so columns 1 and 2 are red in every row, and columns 0 and 3 stay
// fully transparent rather than turning white.
TEST(SvgDecode, RendersStraightRgbaOnTransparent) {
    TempDir dir;
    const Rgba8Image image =
        render(dir, svg("width=\"4\" height=\"3\"", "<rect x=\"1\" y=\"0\" width=\"2\" height=\"3\" fill=\"#ff0000\"/>"),
               4, 3);
    ASSERT_EQ(image.pixels.size(), 4u * 3u * 4u);
    for (std::uint32_t y = 0; y < 3; ++y) {
        SCOPED_TRACE(y);
        EXPECT_EQ(pixel_at(image, 0, y), CLEAR);
        EXPECT_EQ(pixel_at(image, 1, y), RED);
        EXPECT_EQ(pixel_at(image, 2, y), RED);
        EXPECT_EQ(pixel_at(image, 3, y), CLEAR);
    }
}

TEST(SvgDecode, HalfTransparentFillComesOutStraight) {
    TempDir dir;
    const Rgba8Image image = render(dir, svg("width=\"2\" height=\"2\"", "<rect width=\"2\" height=\"2\" fill=\"#ff8040\" "
                                                                          "fill-opacity=\"0.5\"/>"),
                                    2, 2);
    ASSERT_EQ(image.pixels.size(), 16u);
    // #ff8040 at opacity 0.5 should read back as about 255, 128, 64 with alpha 128; the tolerances
    // absorb rounding.
    const Rgba p = pixel_at(image, 1, 1);
    SCOPED_TRACE(rgba_text(p));
    EXPECT_NEAR(p[3], 128, 1);
    EXPECT_EQ(p[0], 255);  // premultiplied it would be about 128
    EXPECT_NEAR(p[1], 128, 2);
    EXPECT_NEAR(p[2], 64, 2);
}

TEST(SvgDecode, OneDocumentUnitIsOnePixelNothingScaledToTheRaster) {
    TempDir dir;
    // 2.5 x 2 units raster at 3 x 2: the third column is only half covered.
    const Rgba8Image partial =
        render(dir, svg("width=\"2.5\" height=\"2\"", "<rect width=\"100%\" height=\"100%\" fill=\"#000\"/>"), 3, 2);
    ASSERT_EQ(partial.pixels.size(), 24u);
    EXPECT_EQ(pixel_at(partial, 1, 1), (Rgba{0, 0, 0, 255}));
    // A width of 2.5 gives a raster of 3 columns. Covering half of column 2 gives alpha of about
    // 255 x 0.5 = 127.5, which would be 255 if the drawing were stretched to fill 3 pixels.
    EXPECT_NEAR(pixel_at(partial, 2, 1)[3], 128, 2);

    // A viewBox maps onto the document's own size.
    const Rgba8Image boxed =
        render(dir, svg("width=\"4\" height=\"4\" viewBox=\"0 0 2 2\"", "<rect width=\"1\" height=\"1\" fill=\"red\"/>"),
               4, 4);
    ASSERT_EQ(boxed.pixels.size(), 64u);
    // The viewBox of 2 units on 4 pixels scales by 2, so the 1-unit rect fills pixels 0 and 1 on
    // each axis, and pixels (2, 1) and (1, 2) fall just outside it.
    EXPECT_EQ(pixel_at(boxed, 1, 1), RED);
    EXPECT_EQ(pixel_at(boxed, 2, 1), CLEAR);
    EXPECT_EQ(pixel_at(boxed, 1, 2), CLEAR);
}

TEST(SvgDecode, RastersBeyondOneCairoSurfaceRenderWhole) {
    TempDir dir;
    // A band from 30000 to the end of the long side crosses the largest cairo surface side (32767).
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "40000 x 2" : "2 x 40000");
        const std::string document =
            wide ? svg("width=\"40000\" height=\"2\"", "<rect x=\"30000\" width=\"10000\" height=\"2\" fill=\"red\"/>")
                 : svg("width=\"2\" height=\"40000\"", "<rect y=\"30000\" width=\"2\" height=\"10000\" fill=\"red\"/>");
        const Rgba8Image image = render(dir, document, wide ? 40000 : 2, wide ? 2 : 40000);
        // A failed render returns an empty image; skipping it avoids reading pixels past the
        // buffer.
        if (image.pixels.empty()) continue;
        auto at = [&](std::uint32_t along, std::uint32_t across) {
            return wide ? pixel_at(image, along, across) : pixel_at(image, across, along);
        };
        // Sample points sit at the band's start, on both sides of the 32767 boundary, and at the
        // last pixel. Column 29999, just before the band, must stay clear.
        for (std::uint32_t along : {30000u, 32766u, 32767u, 39999u}) {
            SCOPED_TRACE(along);
            EXPECT_EQ(at(along, 0), RED);
            EXPECT_EQ(at(along, 1), RED);
        }
        EXPECT_EQ(at(29999, 1), CLEAR);
        EXPECT_EQ(at(0, 0), CLEAR);
    }
}

TEST(SvgDecode, GzipCompressedDocumentParses) {
    TempDir dir;
    const std::string document =
        svg("width=\"4\" height=\"3\"", "<rect x=\"1\" y=\"0\" width=\"2\" height=\"3\" fill=\"#ff0000\"/>");
    // The file keeps an .svg name; the check below confirms that its first byte is the gzip magic
    // 0x1F, so the content itself is compressed.
    const auto path = dir / "image.svgz.svg";
    gzFile out = gzopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // gzwrite takes an unsigned length and returns the count of uncompressed bytes written.
    ASSERT_EQ(gzwrite(out, document.data(), static_cast<unsigned>(document.size())), static_cast<int>(document.size()));
    // gzclose flushes the compressed stream, so the file is complete only once it returns Z_OK.
    ASSERT_EQ(gzclose(out), Z_OK);
    ASSERT_EQ(static_cast<unsigned char>(test_support::read_file(path).at(0)), 0x1F);

    const auto result = svg_decode(path, true);
    ASSERT_TRUE(result.has_value()) << user_message(result.error());
    ASSERT_TRUE(result->pixels.has_value());
    EXPECT_EQ(result->width, 4u);
    EXPECT_EQ(result->height, 3u);
    EXPECT_EQ(pixel_at(*result->pixels, 0, 0), CLEAR);
    EXPECT_EQ(pixel_at(*result->pixels, 2, 2), RED);
}

// svg_decode in the form that the shared helpers for cut and damaged files take.
const test_support::DecoderUnderTest SVG = test_support::path_decoder(svg_decode);

// The viewBox of 12 x 10 on a 6 x 5 raster, a half-transparent rect and a circle make the sweep
// exercise scaling, opacity and curves.
Bytes sweep_document() {
    const std::string document =
        svg("width=\"6\" height=\"5\" viewBox=\"0 0 12 10\"",
            "<rect x=\"2\" y=\"1\" width=\"8\" height=\"6\" fill=\"#ff8040\" fill-opacity=\"0.5\"/>"
            "<circle cx=\"6\" cy=\"6\" r=\"3\" fill=\"blue\"/>");
    return Bytes(document.begin(), document.end());
}

TEST(SvgDecode, CutDocumentsAreRefused) {
    test_support::expect_cut_files_refused(SVG, sweep_document(), "cut.svg");
}

TEST(SvgDecode, DamagedDocumentsRenderOrFailCleanly) {
    test_support::expect_damaged_files_decode_or_fail_cleanly(SVG, sweep_document(), "damaged.svg");
}

// ---- the renderer processes -----------------------------------------------------------------

namespace fs = std::filesystem;

// How long a wait for something that should happen at once may take before the test gives up.
constexpr auto GIVE_UP_AFTER = std::chrono::seconds(20);

// Polls the condition until it holds; false when it still does not after GIVE_UP_AFTER.
template <class Condition>
bool wait_until(Condition&& condition) {
    // A steady clock keeps changes to the wall clock from shortening or stretching the wait.
    const auto give_up = std::chrono::steady_clock::now() + GIVE_UP_AFTER;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

using test_support::children_named;

// This set includes renderers of every pool in the process, those started by earlier tests and by
// svg_decode among them.
std::set<pid_t> renderers_of_this_process() { return children_named(::getpid(), SVG_RENDERER_NAME); }

// The renderers of this process that are not among `earlier` (those of other tests' pools).
std::set<pid_t> renderers_since(const std::set<pid_t>& earlier) {
    std::set<pid_t> since;
    for (const pid_t pid : renderers_of_this_process())
        if (!earlier.contains(pid)) since.insert(pid);
    return since;
}

// Waits until a child of this process has ended, leaving it to be reaped by its owner.
void wait_for_end(pid_t child) {
    // WNOWAIT leaves the ended child waitable, so the pool that owns it can still reap it. The
    // call is retried only on EINTR; success or any other error ends the loop.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// The span points into the string without copying, so the string must live as long as the decode
// uses it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string RED_LEFT_HALF = svg("width=\"4\" height=\"3\"", "<rect width=\"2\" height=\"3\" fill=\"#ff0000\"/>");

// Pixel (1, 2) is the last pixel of the red left half and (2, 0) the first of the clear right
// half.
void expect_red_left_half(const Result<SvgDecoded>& result) {
    ASSERT_TRUE(result.has_value()) << user_message(result.error());
    ASSERT_TRUE(result->pixels.has_value());
    EXPECT_EQ(pixel_at(*result->pixels, 1, 2), RED);
    EXPECT_EQ(pixel_at(*result->pixels, 2, 0), CLEAR);
}

// An idle renderer can end at any time (killed from outside, say). That says nothing about the next
// document, which a new renderer then serves.
TEST(SvgRenderers, IdleRendererThatEndedGivesWayToANewOne) {
    TempDir dir;
    write_file(dir / "a.svg", RED_LEFT_HALF);
    // SIGKILL cannot be handled and SIGTERM can, so both ways a renderer may end are covered.
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        expect_red_left_half(svg_decode(dir / "a.svg", true));
        // After one decode at least one renderer stays idle. Every renderer of this process is
        // killed, including those of other pools.
        const std::set<pid_t> idle = renderers_of_this_process();
        ASSERT_FALSE(idle.empty());
        for (const pid_t pid : idle) {
            ASSERT_EQ(::kill(pid, signal), 0);
            // Waiting for the end makes the next decode meet a renderer that is already gone,
            // rather than racing its death.
            wait_for_end(pid);
        }
        expect_red_left_half(svg_decode(dir / "a.svg", true));
        const auto probed = svg_decode(dir / "a.svg", false);
        ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
        EXPECT_EQ(probed->width, 4u);
    }
}

// A renderer busy past its deadline is ended, and its document fails as unreadable.
TEST(SvgRenderers, RendererPastItsDeadlineIsEndedAndTheDocumentUnreadable) {
    SvgRenderers renderers(test_support::stalling_renderers(std::chrono::milliseconds(50)));
    for (const bool render : {false, true}) {
        SCOPED_TRACE(render);
        // Both the size-only and the drawing request must fail. Afterwards the pool holds no idle
        // renderer and no process with the stalling name remains, so the late renderer was ended
        // rather than kept.
        const auto result = renderers.decode(bytes_of(RED_LEFT_HALF), render);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, ErrorKind::UnreadableImage);
        EXPECT_EQ(user_message(result.error()), MSG_UNREADABLE_IMAGE);
        EXPECT_EQ(renderers.idle_count(), 0u);
        EXPECT_TRUE(children_named(::getpid(), test_support::STALLING_RENDERER_NAME).empty());
    }
}

// However many documents come at once, no more renderers stay than the limit allows.
TEST(SvgRenderers, KeepsNoMoreRenderersThanItsLimit) {
    // Renderers already running before this pool exists are excluded from the counts below.
    const std::set<pid_t> earlier = renderers_of_this_process();
    SvgRenderers renderers;
    const auto decode_at_once = [&renderers](int documents) {
        std::vector<std::jthread> threads;
        // Several threads increment the counter at the same time, hence the atomic.
        std::atomic<int> succeeded{0};
        for (int i = 0; i < documents; ++i) {
            threads.emplace_back([&] {
                if (const auto result = renderers.decode(bytes_of(RED_LEFT_HALF), true); result) ++succeeded;
            });
        }
        // Clearing the vector destroys the jthreads, and each one joins its thread, so the count
        // read next is final.
        threads.clear();
        return succeeded.load();
    };
    ASSERT_EQ(decode_at_once(6), 6);
    ASSERT_GE(renderers.idle_count(), 1u);
    // Lowering the limit leaves exactly one idle renderer, and only one renderer process of this
    // pool remains.
    renderers.limit(1);
    EXPECT_EQ(renderers.idle_count(), 1u);
    EXPECT_EQ(renderers_since(earlier).size(), 1u);
    // Six documents at once still all succeed with a limit of 1, and afterwards the pool again
    // keeps only one renderer.
    EXPECT_EQ(decode_at_once(6), 6);
    EXPECT_EQ(renderers.idle_count(), 1u);
    EXPECT_EQ(renderers_since(earlier).size(), 1u);
}

// A renderer that cannot be started fails the document in the detail form that says so; its
// system error must not read as the input file's own (missing, no permission).
TEST(SvgRenderers, RendererThatCannotStartIsNeverAMissingOrLockedInput) {
    TempDir dir;
    // The file has a shebang but no execute permission, so starting it fails with EACCES, as
    // starting a directory does.
    write_file(dir / "not-executable", "#!/bin/sh\n");
    struct Case {
        const char* name;
        fs::path executable;
        std::string_view error;
    };
    const Case cases[] = {
        {"missing directory", dir / "gone" / "kestrin-cli", "ENOENT (system error 2)"},
        {"a directory", dir.path(), "EACCES (system error 13)"},
        {"not executable", dir / "not-executable", "EACCES (system error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SvgRendererSetup setup;
        setup.executable = c.executable;
        SvgRenderers renderers(setup);
        const auto result = renderers.decode(bytes_of(RED_LEFT_HALF), true);
        ASSERT_FALSE(result.has_value());
        // The error is reported as a Library failure with a "cannot start" detail, never as the
        // input's own not-found or permission error.
        EXPECT_EQ(result.error().kind, ErrorKind::Library);
        const std::string detail = "cannot start the SVG renderer: " + std::string(c.error);
        EXPECT_EQ(result.error().detail, detail);
        EXPECT_EQ(user_message(result.error()), std::string(MSG_PROCESSING_FAILED_DETAIL_PREFIX) + detail);
    }
}

TEST(SvgRenderers, AnyProgramThatLinksThePipelineRenders) {
    TempDir dir;
    write_file(dir / "a.svg", RED_LEFT_HALF);
    // The path is single-quoted because popen runs the command through the shell. The "e" mode
    // flag sets close-on-exec on the pipe.
    const std::string command = std::string(KESTRIN_SVG_LINKED_PROGRAM_PATH) + " '" + (dir / "a.svg").native() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "re");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose returns the child's wait status, which WIFEXITED and WEXITSTATUS then decode.
    const int status = ::pclose(pipe);
    // The expected first pixel is opaque red, since the document's left half is red.
    EXPECT_EQ(out, "4x3 255,0,0,255\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The descriptors of a pipe made without close-on-exec, as a library might make it.
struct InheritablePipe {
    // pipe() sets no close-on-exec flag, so both ends would pass through exec unless the child
    // closes them.
    InheritablePipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~InheritablePipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // The text of /proc/PID/fd/N links that name this pipe.
    std::string link_text() const {
        // Both ends of a pipe share one inode, so this one text matches links to either end.
        struct stat st {};
        ::fstat(fds[0], &st);
        return "pipe:[" + std::to_string(st.st_ino) + "]";
    }
    int fds[2] = {-1, -1};
};

// With an error_code, a descriptor that closes between listing and reading yields an empty path
// instead of an exception.
std::vector<std::string> descriptor_links(pid_t pid) {
    std::vector<std::string> links;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        links.push_back(fs::read_symlink(entry.path(), error).native());
    }
    return links;
}

TEST(SvgRenderers, RendererHoldsNoneOfTheParentsOtherDescriptors) {
    const std::set<pid_t> earlier = renderers_of_this_process();
    // The pipe exists before the pool starts any renderer, so a renderer that kept inherited
    // descriptors would show a link to it.
    const InheritablePipe pipe;
    SvgRenderers renderers;
    expect_red_left_half(renderers.decode(bytes_of(RED_LEFT_HALF), true));
    const std::set<pid_t> started = renderers_since(earlier);
    ASSERT_FALSE(started.empty());
    for (const pid_t pid : started) {
        SCOPED_TRACE(pid);
        for (const std::string& link : descriptor_links(pid)) EXPECT_NE(link, pipe.link_text());
    }
}

// A renderer busy on a document still ends when the process it serves is killed.
TEST(SvgRenderers, BusyRendererEndsWhenItsParentIsKilled) {
    // A child process given STALLED_PARENT_NAME is started, and the test then looks for a stalling
    // renderer among that child's children.
    auto parent = spawn_self({std::string(test_support::STALLED_PARENT_NAME)});
    ASSERT_TRUE(parent.has_value()) << parent.error().detail;
    std::set<pid_t> stalled;
    ASSERT_TRUE(wait_until([&] {
        stalled = children_named(parent->pid(), test_support::STALLING_RENDERER_NAME);
        return !stalled.empty();
    }));
    const pid_t renderer = *stalled.begin();
    const fs::path name = "/proc/" + std::to_string(renderer) + "/comm";
    // Comm files end with a newline. Waiting for the begun name ensures the renderer is busy
    // before its parent is killed.
    ASSERT_TRUE(wait_until([&] { return test_support::read_file(name) == std::string(test_support::STALLING_RENDERER_BEGUN) + "\n"; }));
    // A pidfd can watch the renderer even though it is a grandchild, which waitpid cannot wait on.
    const UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, renderer, 0)));  // readable once it has ended
    ASSERT_GE(watch.get(), 0);

    // SIGKILL gives the parent no chance to end its renderers itself.
    ASSERT_EQ(::kill(parent->pid(), SIGKILL), 0);
    pollfd ended{watch.get(), POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(GIVE_UP_AFTER).count()));
    EXPECT_EQ(ready, 1) << "the renderer outlived its parent";
    // A renderer still alive after the timeout is killed, so it does not outlive the test.
    if (ready != 1) ::kill(renderer, SIGKILL);
}

// Renderers are started by whichever worker thread needs one first, and serve other threads after
// it has ended.
TEST(SvgRenderers, RendererOutlivesTheThreadThatStartedIt) {
    const std::set<pid_t> earlier = renderers_of_this_process();
    SvgRenderers renderers;
    pid_t starter = 0;
    std::thread([&] {
        // The starter's thread id is recorded, so the test can check below that the thread has
        // left the task list.
        starter = ::gettid();
        expect_red_left_half(renderers.decode(bytes_of(RED_LEFT_HALF), true));
    }).join();
    // Gone from the task list, the thread has handed its children over.
    ASSERT_TRUE(wait_until([&] { return !fs::exists("/proc/self/task/" + std::to_string(starter)); }));
    const std::set<pid_t> before = renderers_since(earlier);
    ASSERT_EQ(before.size(), 1u);
    expect_red_left_half(renderers.decode(bytes_of(RED_LEFT_HALF), true));
    // The same single renderer serves the main thread, so none was started again after the
    // starting thread ended.
    EXPECT_EQ(renderers_since(earlier), before);
}

}  // namespace
