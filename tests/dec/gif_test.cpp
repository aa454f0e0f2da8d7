#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gif_lib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "dec/gif.h"
#include "image/messages.h"
#include "support.h"

namespace {

using test_support::decode_bytes;
using test_support::gif_file;
using test_support::GifFrameSpec;
using test_support::pixel_at;
using test_support::prefix;
using test_support::Rgba;
using test_support::TempDir;
using test_support::write_file;

const std::vector<GifColorType> PALETTE = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

const test_support::DecoderUnderTest GIF = test_support::reader_decoder(gif_read_header, gif_decode);

// A 4 x 3 frame with the pixels told apart (index (x + y) % 4).
GifFrameSpec numbered_frame() {
    GifFrameSpec frame{0, 0, 4, 3, {}, NO_TRANSPARENT_COLOR, false, {}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) frame.rows.push_back(static_cast<GifPixelType>((x + y) % 4));
    return frame;
}

// A 4 x 4 animation of `count` frames; frame f differs from the others in one pixel.
Bytes animation(int count) {
    std::vector<GifFrameSpec> frames;
    for (int f = 0; f < count; ++f) {
        GifFrameSpec frame{0, 0, 4, 4, std::vector<GifPixelType>(16, 1), NO_TRANSPARENT_COLOR, false, {}};
        frame.rows[static_cast<std::size_t>(f % 16)] = 2;
        if (f % 2 == 1) frame.transparent = 0;  // a graphics control block in front of every other frame
        frames.push_back(frame);
    }
    return gif_file(4, 4, PALETTE, frames);
}

// ---- LZW data written here ----------------------------------------------------------------------

// A GIF LZW encoder as the GIF89a specification describes it (variable-length codes from
// min_code_size + 1 bits, least significant bit first), which, once its table holds 4096 entries,
// keeps going with that table in 12-bit codes instead of sending a clear code: an encoder may defer
// the clear code for as long as it likes. `deferred` receives the codes sent with the table full.
Bytes lzw_with_deferred_clear(const std::vector<std::uint8_t>& indices, int min_code_size, std::size_t& deferred) {
    const int clear = 1 << min_code_size, end = clear + 1;
    Bytes out;
    std::uint32_t bits = 0;
    int held = 0;
    const auto emit = [&](int code, int width) {
        bits |= static_cast<std::uint32_t>(code) << held;
        for (held += width; held >= 8; held -= 8, bits >>= 8) out.push_back(static_cast<std::uint8_t>(bits));
    };
    std::map<std::pair<int, int>, int> table;
    int width = min_code_size + 1, next = end + 1;
    deferred = 0;
    emit(clear, width);
    int prefix = indices.at(0);
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const int pixel = indices[i];
        if (const auto found = table.find({prefix, pixel}); found != table.end()) {
            prefix = found->second;
            continue;
        }
        emit(prefix, width);
        if (next < 4096) {
            table[{prefix, pixel}] = next++;
            if (next > (1 << width) && width < 12) ++width;
        } else {
            ++deferred;
        }
        prefix = pixel;
    }
    emit(prefix, width);
    emit(end, width);
    if (held > 0) out.push_back(static_cast<std::uint8_t>(bits));
    return out;
}

// A GIF89a of one frame over the whole screen, with a global map of 256 colours and this LZW data.
Bytes gif_with_lzw(std::uint16_t width, std::uint16_t height, const std::vector<GifColorType>& colours, const Bytes& lzw) {
    Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
    test_support::put_le16(out, width);
    test_support::put_le16(out, height);
    out.insert(out.end(), {0xF7, 0, 0});
    for (const GifColorType& c : colours) out.insert(out.end(), {c.Red, c.Green, c.Blue});
    out.push_back(',');
    for (const std::uint16_t v : {std::uint16_t{0}, std::uint16_t{0}, width, height}) test_support::put_le16(out, v);
    out.insert(out.end(), {0, 8});
    for (std::size_t at = 0; at < lzw.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, lzw.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), lzw.begin() + static_cast<std::ptrdiff_t>(at), lzw.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.insert(out.end(), {0, ';'});
    return out;
}

// The address space this process maps now, in bytes; 0 when the system does not say.
[[maybe_unused]] std::uint64_t mapped_now() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return 0;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(GifDecoder, FirstFrameIsPaintedOnATransparentScreen) {
    // 4 x 3 screen; the first frame covers columns 2.. and rows 1.. and reaches past both edges.
    const GifFrameSpec frame{2, 1, 3, 3, {1, 2, 3, /**/ 0, 1, 2, /**/ 3, 3, 3}, 0, false, {}};
    const GifFrameSpec second{0, 0, 4, 3, std::vector<GifPixelType>(12, 3), NO_TRANSPARENT_COLOR, false, {}};
    const Bytes file = gif_file(4, 3, PALETTE, {frame, second});
    const auto decoded = test_support::decode_with_header(file, gif_read_header, gif_decode);
    ASSERT_TRUE(decoded.has_value());
    const Rgba8Image& image = decoded->image;
    ASSERT_EQ(image.width, 4u);
    ASSERT_EQ(image.height, 3u);
    EXPECT_TRUE(decoded->header.has_alpha);
    const Rgba clear{0, 0, 0, 0}, red{255, 0, 0, 255}, green{0, 255, 0, 255};
    const Rgba want[3][4] = {
        {clear, clear, clear, clear},
        {clear, clear, red, green},
        {clear, clear, clear /* transparent index 0 */, red},
    };
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(pixel_at(image, x, y), want[y][x]) << x << "," << y;
    EXPECT_EQ(decoded->header.orientation, 1);
}

TEST(GifDecoder, InterlacedRowsLocalColoursAndOpaqueFrames) {
    // Nine rows of one pixel stored in interlace order: passes 0, 8 | 4 | 2, 6 | 1, 3, 5, 7.
    // Row y holds index y % 4, so the decoded column reads 0 1 2 3 0 1 2 3 0.
    const GifFrameSpec interlaced{0, 0, 1, 9, {0, 0, 0, 2, 2, 1, 3, 1, 3}, NO_TRANSPARENT_COLOR, true, {}};
    const auto decoded = decode_bytes(gif_file(1, 9, PALETTE, {interlaced}), gif_decode);
    ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
    for (std::uint32_t y = 0; y < 9; ++y) {
        const GifColorType& c = PALETTE[y % 4];
        EXPECT_EQ(pixel_at(decoded->image, 0, y), (Rgba{c.Red, c.Green, c.Blue, 255})) << y;
    }
    EXPECT_TRUE(decoded->header.has_alpha);  // a GIF reports alpha even when every pixel is opaque

    // A local colour map wins over the global one.
    const std::vector<GifColorType> local = {{10, 20, 30}, {40, 50, 60}};
    const auto with_local = decode_bytes(gif_file(2, 1, PALETTE, {{0, 0, 2, 1, {1, 0}, -1, false, local}}), gif_decode);
    ASSERT_TRUE(with_local.has_value()) << user_message(with_local.error());
    EXPECT_EQ(with_local->image.pixels, test_support::rgba_bytes({{40, 50, 60, 255}, {10, 20, 30, 255}}));

    // Without any map the header reads but the frame cannot be painted: drop the global table
    // (two colours, six bytes) and its flag.
    Bytes mapless = gif_file(2, 1, {{0, 0, 0}, {255, 255, 255}}, {{0, 0, 2, 1, {1, 0}, -1, false, {}}});
    mapless[10] &= 0x7F;
    mapless.erase(mapless.begin() + 13, mapless.begin() + 19);
    const std::string no_map = test_support::refusal_behind_header(GIF, mapless, {2, 1});
    EXPECT_TRUE(no_map.starts_with("处理失败：Format error decoding Gif: ")) << no_map;
}

// vips and ImageMagick read such a file; so must we, to the pixel.
TEST(GifDecoder, AnEncoderThatDefersItsClearCodeIsRead) {
    constexpr std::uint16_t W = 100, H = 90;
    std::vector<GifColorType> colours(256);
    for (int i = 0; i < 256; ++i) colours[i] = {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7)};
    std::mt19937 rng(3);
    std::vector<std::uint8_t> indices(std::size_t{W} * H);
    for (std::size_t i = 0; i < indices.size(); ++i)  // runs of one colour now and then: long table strings
        indices[i] = i > 0 && rng() % 3 == 0 ? indices[i - 1] : static_cast<std::uint8_t>(rng());
    std::size_t deferred = 0;
    const Bytes file = gif_with_lzw(W, H, colours, lzw_with_deferred_clear(indices, 8, deferred));
    ASSERT_GT(deferred, 1000u);

    const auto decoded = test_support::decode_with_header(file, gif_read_header, gif_decode);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->image.width, W);
    ASSERT_EQ(decoded->image.height, H);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const GifColorType& c = colours[indices[i]];
        ASSERT_EQ(test_support::rgba_of(decoded->image.pixels, i), (Rgba{c.Red, c.Green, c.Blue, 255})) << "pixel " << i;
    }
}

TEST(GifDecoder, ScreenSizeTestsAndDamage) {
    const Bytes good = gif_file(4, 3, PALETTE, {numbered_frame()});
    const auto screen = [&](std::uint16_t width, std::uint16_t height) {
        Bytes bytes = good;
        bytes[6] = static_cast<std::uint8_t>(width), bytes[7] = static_cast<std::uint8_t>(width >> 8);
        bytes[8] = static_cast<std::uint8_t>(height), bytes[9] = static_cast<std::uint8_t>(height >> 8);
        return bytes;
    };
    EXPECT_EQ(test_support::refusal(GIF, screen(65535, 65535)), MSG_IMAGE_TOO_LARGE);
    EXPECT_EQ(test_support::refusal(GIF, screen(0, 0)), MSG_UNREADABLE_IMAGE);
    EXPECT_EQ(test_support::refusal(GIF, screen(4, 0)), MSG_UNREADABLE_IMAGE);

    // Cut inside the image data: the screen descriptor reads, the frame does not decode.
    EXPECT_EQ(test_support::refusal_behind_header(GIF, prefix(good, good.size() - 4), {4, 3}), MSG_IMAGE_DAMAGED);

    // A screen without any frame.
    const auto frameless = decode_bytes(gif_file(4, 3, PALETTE, {}), gif_decode);
    ASSERT_FALSE(frameless.has_value());
    EXPECT_EQ(user_message(frameless.error()), MSG_IMAGE_DAMAGED);

    // Another format: the header read and the decode refuse it alike, with giflib's text.
    const std::string png = test_support::refusal(GIF, test_support::png_header_only());
    EXPECT_TRUE(png.starts_with("处理失败：Format error decoding Gif: ")) << png;
}

TEST(GifDecoder, FilesCutBeforeTheirTrailerAreRefused) {
    const Bytes file = gif_file(4, 3, PALETTE, {numbered_frame()});
    test_support::SweepRules rules;
    rules.decodes_whole_from = file.size() - 1;  // the first frame needs no trailer
    test_support::expect_cut_files_refused(GIF, file, "a.gif", rules);
}

TEST(GifDecoder, DamagedFilesDecodeOrFailCleanly) {
    test_support::expect_damaged_files_decode_or_fail_cleanly(GIF, gif_file(4, 3, PALETTE, {numbered_frame()}),
                                                              "a.gif");
}

// ---- count_gif_frames -----------------------------------------------------------------------

TEST(GifCountFrames, CountsFrameDescriptionsUntilTheFirstError) {
    const Bytes three = animation(3);
    const Bytes two = animation(2);
    // The first two frames of both files are identical, so the two-frame file without its trailer
    // ends exactly where the third frame begins (with the graphics control block it has in front).
    const std::size_t third_frame = two.size() - 1;
    ASSERT_EQ(prefix(three, third_frame), prefix(two, third_frame));
    const std::size_t third_descriptor = third_frame;  // frame 3 (index 2) has no control block
    ASSERT_EQ(three[third_descriptor], ',');

    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t frames;
    };
    const Case cases[] = {
        {"three frames", three, 3},
        {"twelve frames", animation(12), 12},
        {"one frame", animation(1), 1},
        {"no frame", animation(0), 1},
        {"no trailer", prefix(three, three.size() - 1), 3},
        {"cut inside the third frame's image data", prefix(three, three.size() - 4), 3},
        {"cut inside the third image descriptor", prefix(three, third_descriptor + 5), 2},
        {"cut right before the third frame", prefix(three, third_descriptor), 2},
        {"cut inside the screen descriptor", prefix(three, 9), 1},
        {"not a GIF", Bytes{'G', 'I', 'F', 'x', 1, 2, 3}, 1},
        {"empty", Bytes{}, 1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extension plays no part in the count.
        for (const char* name : {"anim.gif", "anim.png"}) {
            write_file(dir / name, c.bytes);
            EXPECT_EQ(count_gif_frames(dir / name), c.frames) << name;
        }
    }
    EXPECT_EQ(count_gif_frames(dir / "missing.gif"), 1u);
    EXPECT_EQ(count_gif_frames(dir.path()), 1u);
}

// giflib keeps a record of every frame it reads: a file of many empty frames must not cost many
// times its size to count.
TEST(GifCountFrames, ManyFramesCostNoMoreThanOne) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer needs more address space than the test allows";
#else
    constexpr std::uint32_t COUNT = 400'000;
    // A 1 x 1 frame: its descriptor, LZW size 2, and one block holding clear, index 0 and end.
    const Bytes frame = {',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0};
    Bytes file = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    for (std::uint32_t i = 0; i < COUNT; ++i) file.insert(file.end(), frame.begin(), frame.end());
    file.push_back(';');
    TempDir dir;
    write_file(dir / "many.gif", file);
    file = Bytes{};

    rlimit saved{};
    const std::uint64_t now = mapped_now();
    if (now == 0 || ::getrlimit(RLIMIT_AS, &saved) != 0 || saved.rlim_cur != RLIM_INFINITY)
        GTEST_SKIP() << "the address space cannot be limited here";
    rlimit tight = saved;
    tight.rlim_cur = now + (std::uint64_t{16} << 20);  // the records of 400000 frames take far more
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const std::uint32_t counted = count_gif_frames(dir / "many.gif");
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(counted, COUNT);
#endif
}

}  // namespace
