#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "dec/webp.h"
#include "image/messages.h"
#include "support.h"

namespace {

using test_support::decode_bytes;
using test_support::pixel_at;
using test_support::prefix;
using test_support::put_le24;
using test_support::put_le32;
using test_support::Rgba;

const test_support::DecoderUnderTest WEBP = test_support::reader_decoder(webp_read_header, webp_decode);

Bytes webp_encoded(const Bytes& rgba, int width, int height, bool lossless, float quality = 90) {
    std::uint8_t* output = nullptr;
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &output)
                                      : WebPEncodeRGBA(rgba.data(), width, height, width * 4, quality, &output);
    EXPECT_GT(size, 0u);
    Bytes out(output, output + size);
    WebPFree(output);
    return out;
}

Bytes riff_chunk(std::string_view tag, const Bytes& payload) {
    Bytes out(tag.begin(), tag.end());
    put_le32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() % 2 != 0) out.push_back(0);
    return out;
}

Bytes riff_file(const std::vector<Bytes>& chunks) {
    Bytes body = {'W', 'E', 'B', 'P'};
    for (const auto& chunk : chunks) body.insert(body.end(), chunk.begin(), chunk.end());
    Bytes out = {'R', 'I', 'F', 'F'};
    put_le32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes vp8x_chunk(std::uint8_t flags, std::uint32_t width, std::uint32_t height) {
    Bytes payload = {flags, 0, 0, 0};
    put_le24(payload, width - 1);
    put_le24(payload, height - 1);
    return riff_chunk("VP8X", payload);
}

// The chunks of a simple (VP8 / VP8L) file, without its RIFF header.
Bytes image_chunks(const Bytes& simple) { return Bytes(simple.begin() + 12, simple.end()); }

Bytes anmf_chunk(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height, const Bytes& frame) {
    Bytes payload;
    put_le24(payload, x / 2);
    put_le24(payload, y / 2);
    put_le24(payload, width - 1);
    put_le24(payload, height - 1);
    put_le24(payload, 100);   // duration
    payload.push_back(0x02);  // no blending, no disposal
    const Bytes chunks = image_chunks(frame);
    payload.insert(payload.end(), chunks.begin(), chunks.end());
    return riff_chunk("ANMF", payload);
}

Bytes flat_rgba(int width, int height, Rgba colour) {
    Bytes out;
    for (int i = 0; i < width * height; ++i) out.insert(out.end(), colour.begin(), colour.end());
    return out;
}

// Every pixel told apart, with one alpha.
Bytes numbered_rgba(int width, int height, std::uint8_t alpha) {
    Bytes out;
    for (int i = 0; i < width * height; ++i)
        out.insert(out.end(), {static_cast<std::uint8_t>(i * 20), static_cast<std::uint8_t>(255 - i * 10),
                               static_cast<std::uint8_t>(i * 7 + 3), alpha});
    return out;
}

// Canvas 4 x 3; frame 1 is a 2 x 2 green square at (2, 0), frame 2 fills the canvas red.
Bytes two_frame_animation() {
    const Bytes green = flat_rgba(2, 2, {0, 255, 0, 255});
    const Bytes red = flat_rgba(4, 3, {255, 0, 0, 255});
    const Bytes anim_payload = {255, 255, 255, 255, 0, 0};  // opaque white background, loop forever
    return riff_file({vp8x_chunk(0x02 | 0x10, 4, 3), riff_chunk("ANIM", anim_payload),
                      anmf_chunk(2, 0, 2, 2, webp_encoded(green, 2, 2, true)),
                      anmf_chunk(0, 0, 4, 3, webp_encoded(red, 4, 3, true))});
}

// An ANMF chunk at (x, y) with these flags (bit 1 set for no blending, bit 0 for disposal), holding
// the image chunks of a file with or without its own VP8X chunk.
Bytes anmf_chunk_with(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height, std::uint8_t flags,
                      Bytes frame) {
    if (frame.size() > 30 && std::string_view(reinterpret_cast<const char*>(frame.data()) + 12, 4) == "VP8X")
        frame.erase(frame.begin() + 12, frame.begin() + 30);
    Bytes chunk = anmf_chunk(x, y, width, height, frame);
    chunk[8 + 15] = flags;
    return chunk;
}

// The first frame as libwebp's own animation decoder gives it.
Rgba8Image libwebp_first_frame(const Bytes& file) {
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    const WebPData data{file.data(), file.size()};
    const std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                                     WebPAnimDecoderDelete);
    WebPAnimInfo info{};
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) ||
        !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
        ADD_FAILURE() << "libwebp does not decode the animation";
        return {};
    }
    return Rgba8Image{info.canvas_width, info.canvas_height,
                      Bytes(canvas, canvas + std::size_t{info.canvas_width} * info.canvas_height * 4)};
}

// The address space this process maps now, in bytes; 0 when the system does not say.
[[maybe_unused]] std::uint64_t mapped_now() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return 0;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Holds the address space to what the process maps now plus `headroom` until lifted; `active` is
// false where that cannot be done (under the address sanitizer, or with a limit already set).
struct AddressSpaceLimit {
    rlimit saved{};
    bool active = false;
    explicit AddressSpaceLimit(std::uint64_t headroom) {
#ifndef __SANITIZE_ADDRESS__
        const std::uint64_t now = mapped_now();
        if (now == 0 || ::getrlimit(RLIMIT_AS, &saved) != 0 || saved.rlim_cur != RLIM_INFINITY) return;
        rlimit tight = saved;
        tight.rlim_cur = now + headroom;
        active = ::setrlimit(RLIMIT_AS, &tight) == 0;
#else
        (void)headroom;
#endif
    }
    ~AddressSpaceLimit() { lift(); }
    void lift() {
        if (active) ::setrlimit(RLIMIT_AS, &saved);
        active = false;
    }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
};

TEST(WebPDecoder, LosslessLossyAndAlpha) {
    const Bytes translucent = numbered_rgba(3, 2, 128);
    const Bytes opaque = numbered_rgba(3, 2, 255);
    struct Case {
        const char* name;
        Bytes file;
        const Bytes& want;
        int tolerance;  // for R, G and B; alpha is always exact
        bool has_alpha;
    };
    const Case cases[] = {
        {"lossless with alpha", webp_encoded(translucent, 3, 2, true), translucent, 0, true},
        {"lossless opaque", webp_encoded(opaque, 3, 2, true), opaque, 0, false},
        {"lossy with alpha", webp_encoded(translucent, 3, 2, false, 100), translucent, 40, true},
        {"lossy opaque", webp_encoded(opaque, 3, 2, false, 100), opaque, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = test_support::decode_with_header(c.file, webp_read_header, webp_decode);
        ASSERT_TRUE(decoded.has_value());
        ASSERT_EQ(decoded->image.width, 3u);
        ASSERT_EQ(decoded->image.height, 2u);
        EXPECT_EQ(decoded->header.has_alpha, c.has_alpha);
        for (std::uint32_t i = 0; i < 6; ++i) {
            const Rgba got = pixel_at(decoded->image, i % 3, i / 3);
            const Rgba want = test_support::rgba_of(c.want, i);
            EXPECT_TRUE(test_support::rgba_near(got, want, c.tolerance)) << i;
            EXPECT_EQ(got[3], want[3]) << i;
        }
        EXPECT_EQ(decoded->header.orientation, 1);
    }
}

TEST(WebPDecoder, ExtendedFileWithProfileAndExifOrientation) {
    // VP8X with a large ICC profile before the image data and the orientation in an EXIF chunk
    // behind it: the header read steps over the profile and finds the orientation.
    const Bytes rgba = numbered_rgba(3, 2, 255);
    const Bytes file = riff_file({vp8x_chunk(0x20 | 0x08, 3, 2), riff_chunk("ICCP", Bytes(20001, 0x5A)),
                                  image_chunks(webp_encoded(rgba, 3, 2, true)),
                                  riff_chunk("EXIF", test_support::exif_orientation_block(6))});
    const auto decoded = test_support::decode_with_header(file, webp_read_header, webp_decode);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->header.orientation, 6);
    // The pixels stay as stored: turning them upright is the caller's step.
    EXPECT_EQ(decoded->image, (Rgba8Image{3, 2, rgba}));
    EXPECT_FALSE(decoded->header.has_alpha);

    // The same chunks without the EXIF flag: the chunk is not looked for.
    Bytes unflagged = file;
    unflagged[20] = 0x20;
    const auto plain = test_support::decode_with_header(unflagged, webp_read_header, webp_decode);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->header.orientation, 1);
    EXPECT_EQ(plain->image, (Rgba8Image{3, 2, rgba}));
}

TEST(WebPDecoder, AnimationGivesItsFirstFrameOnTheCanvas) {
    const Bytes file = two_frame_animation();
    const auto decoded = test_support::decode_with_header(file, webp_read_header, webp_decode);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->image.width, 4u);
    ASSERT_EQ(decoded->image.height, 3u);
    EXPECT_TRUE(decoded->header.has_alpha);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            const Rgba want = x >= 2 && y < 2 ? Rgba{0, 255, 0, 255} : Rgba{0, 0, 0, 0};
            EXPECT_EQ(pixel_at(decoded->image, x, y), want) << x << "," << y;
        }

    // Cut inside the second frame: the header reads, the animation does not decode.
    EXPECT_EQ(test_support::refusal_behind_header(WEBP, prefix(file, file.size() - 5), {4, 3}), MSG_IMAGE_DAMAGED);
}

TEST(WebPDecoder, FirstFrameIsTheOneLibwebpsAnimationDecoderShows) {
    const Bytes lossy_green = webp_encoded(numbered_rgba(6, 4, 200), 6, 4, false, 80);
    const Bytes lossless_blue = webp_encoded(flat_rgba(10, 8, {0, 0, 255, 90}), 10, 8, true);
    const Bytes anim = {10, 20, 30, 255, 0, 0};  // an opaque background, which the canvas does not take
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"lossless frames, the first at an offset", two_frame_animation()},
        {"a translucent lossy first frame that blends, at (4, 2)",
         riff_file({vp8x_chunk(0x02 | 0x10, 10, 8), riff_chunk("ANIM", anim), anmf_chunk_with(4, 2, 6, 4, 0x00, lossy_green),
                    anmf_chunk_with(0, 0, 10, 8, 0x01, lossless_blue)})},
        {"a first frame over the whole canvas, disposed",
         riff_file({vp8x_chunk(0x02 | 0x10, 10, 8), riff_chunk("ANIM", anim), anmf_chunk_with(0, 0, 10, 8, 0x03, lossless_blue),
                    anmf_chunk_with(4, 2, 6, 4, 0x00, lossy_green)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = test_support::decode_with_header(c.file, webp_read_header, webp_decode);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->image, libwebp_first_frame(c.file));
    }
}

// The canvas is the picture an animation declares, and all its first frame may cost: libwebp's
// animation decoder would hold two more of it.
TEST(WebPDecoder, AnAnimationCostsOneCanvas) {
    constexpr std::uint32_t SIDE = 4096;  // 64 MiB of RGBA
    const Bytes red = webp_encoded(flat_rgba(2, 2, {255, 0, 0, 255}), 2, 2, true);
    const Bytes file = riff_file({vp8x_chunk(0x02 | 0x10, SIDE, SIDE), riff_chunk("ANIM", {0, 0, 0, 0, 0, 0}),
                                  anmf_chunk(0, 0, 2, 2, red), anmf_chunk(2, 2, 2, 2, red)});
    AddressSpaceLimit limit(std::uint64_t{SIDE} * SIDE * 4 + (std::uint64_t{40} << 20));
    if (!limit.active) GTEST_SKIP() << "the address space cannot be limited here";
    const auto decoded = decode_bytes(file, webp_decode);
    limit.lift();
    ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
    ASSERT_EQ(decoded->image.width, SIDE);
    ASSERT_EQ(decoded->image.height, SIDE);
    Rgba8Image want{SIDE, SIDE, Bytes(std::size_t{SIDE} * SIDE * 4, 0)};
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 2; ++x) std::copy_n(Rgba{255, 0, 0, 255}.begin(), 4, &want.pixels[(y * SIDE + x) * 4]);
    EXPECT_TRUE(decoded->image == want);
}

TEST(WebPDecoder, ContainerAndHeaderFailures) {
    // The first bytes of a JFIF file: the container test names them.
    const Bytes jpeg_start = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    const auto header = decode_bytes(jpeg_start, webp_read_header);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().detail, "Format error decoding WebP: Invalid RIFF signature: [255, 216, 255, 224]");
    EXPECT_EQ(test_support::refusal(WEBP, jpeg_start), MSG_IMAGE_DAMAGED);
    EXPECT_EQ(test_support::refusal(WEBP, test_support::png_header_only()), MSG_IMAGE_DAMAGED);
    // RIFF, but of another form.
    const Bytes avi = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '};
    const auto other_form = decode_bytes(avi, webp_read_header);
    ASSERT_FALSE(other_form.has_value());
    EXPECT_EQ(other_form.error().detail, "Format error decoding WebP: Invalid WebP signature: [65, 86, 73, 32]");

    // A lossless header claiming 16384 x 16383 (14-bit sides less one, alpha, version 0).
    Bytes vp8l = {0x2F};
    put_le32(vp8l, 16383u | (16382u << 14) | (1u << 28));
    vp8l.resize(32, 0);
    EXPECT_EQ(test_support::refusal(WEBP, riff_file({riff_chunk("VP8L", vp8l)})), MSG_IMAGE_TOO_LARGE);

    // Damaged pixel data behind a sound header: the header reads, the pixels do not decode.
    Bytes damaged = webp_encoded(numbered_rgba(16, 16, 200), 16, 16, true);
    for (std::size_t i = 30; i < damaged.size(); ++i) damaged[i] = 0xFF;
    EXPECT_EQ(test_support::refusal_behind_header(WEBP, damaged, {16, 16}), MSG_IMAGE_DAMAGED);
}

TEST(WebPDecoder, CutFilesAreRefused) {
    test_support::expect_cut_files_refused(WEBP, webp_encoded(numbered_rgba(4, 3, 200), 4, 3, true), "a.webp");
    test_support::expect_cut_files_refused(WEBP, two_frame_animation(), "anim.webp");
}

TEST(WebPDecoder, DamagedFilesDecodeOrFailCleanly) {
    test_support::expect_damaged_files_decode_or_fail_cleanly(
        WEBP, webp_encoded(numbered_rgba(4, 3, 200), 4, 3, true), "a.webp");
    test_support::SweepRules rules;
    rules.left_alone = {24, 30};  // the canvas size in the extended header
    test_support::expect_damaged_files_decode_or_fail_cleanly(WEBP, two_frame_animation(), "anim.webp", rules);
}

}  // namespace
