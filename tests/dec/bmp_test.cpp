#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dec/bmp.h"
#include "image/messages.h"
#include "support.h"

namespace {

using test_support::bmp_file;
using test_support::BmpSpec;
using test_support::decode_bytes;
using test_support::prefix;
using test_support::rgba_bytes;

const test_support::DecoderUnderTest BMP = test_support::reader_decoder(bmp_read_header, bmp_decode);

TEST(BmpDecoder, BitDepthsRowOrderAndAlpha) {
    // 24-bit 2 x 2, bottom row first, each row padded to 8 bytes.
    const Bytes bottom_up = {3, 2, 1, 6, 5, 4, 0, 0, /**/ 30, 20, 10, 60, 50, 40, 0, 0};
    // 32-bit with an alpha mask in a V4 header, top row first (negative height).
    const Bytes bgra = {3, 2, 1, 128, 6, 5, 4, 0, /**/ 30, 20, 10, 255, 60, 50, 40, 1};
    // 32-bit without masks and a fourth byte of 0 everywhere: taken as opaque.
    const Bytes bgrx = {3, 2, 1, 0, 6, 5, 4, 0, /**/ 30, 20, 10, 0, 60, 50, 40, 0};
    // 32-bit without masks whose fourth byte is not 0 everywhere: taken as alpha.
    const Bytes bgra_unmasked = {3, 2, 1, 9, 6, 5, 4, 0, /**/ 30, 20, 10, 255, 60, 50, 40, 0};
    // 8-bit palette, rows padded to 4 bytes.
    const Bytes indexed = {1, 0, 0, 0, /**/ 0, 1, 0, 0};
    const std::array<std::uint32_t, 4> argb = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    struct Case {
        const char* name;
        BmpSpec spec;
        Bytes want;  // top row first
        bool has_alpha;
    };
    const Case cases[] = {
        {"24-bit bottom-up", {2, 2, 24, 40, 0, {}, {}, bottom_up},
         rgba_bytes({{10, 20, 30, 255}, {40, 50, 60, 255}, {1, 2, 3, 255}, {4, 5, 6, 255}}), false},
        {"32-bit with alpha mask, top-down", {2, -2, 32, 108, 3, argb, {}, bgra},
         rgba_bytes({{1, 2, 3, 128}, {4, 5, 6, 0}, {10, 20, 30, 255}, {40, 50, 60, 1}}), true},
        {"32-bit without masks, fourth byte 0", {2, 2, 32, 40, 0, {}, {}, bgrx},
         rgba_bytes({{10, 20, 30, 255}, {40, 50, 60, 255}, {1, 2, 3, 255}, {4, 5, 6, 255}}), true},
        {"32-bit without masks, fourth byte alpha", {2, 2, 32, 40, 0, {}, {}, bgra_unmasked},
         rgba_bytes({{10, 20, 30, 255}, {40, 50, 60, 0}, {1, 2, 3, 9}, {4, 5, 6, 0}}), true},
        {"8-bit palette", {2, 2, 8, 40, 0, {}, {{200, 0, 0, 0}, {0, 0, 200, 0}}, indexed},
         rgba_bytes({{200, 0, 0, 255}, {0, 0, 200, 255}, {0, 0, 200, 255}, {200, 0, 0, 255}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = test_support::decode_with_header(bmp_file(c.spec), bmp_read_header, bmp_decode);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->image, (Rgba8Image{2, 2, c.want}));
        EXPECT_EQ(decoded->header.has_alpha, c.has_alpha);
        EXPECT_EQ(decoded->header.orientation, 1);
    }
}

TEST(BmpDecoder, HeaderSizeTestsAndShortPixelData) {
    EXPECT_EQ(test_support::refusal(BMP, bmp_file({16384, 16383, 24, 40, 0, {}, {}, {}})), MSG_IMAGE_TOO_LARGE);
    EXPECT_EQ(test_support::refusal(BMP, bmp_file({16384, -16383, 24, 40, 0, {}, {}, {}})), MSG_IMAGE_TOO_LARGE);
    EXPECT_EQ(test_support::refusal(BMP, bmp_file({0, 5, 24, 40, 0, {}, {}, {}})), MSG_UNREADABLE_IMAGE);

    // 4 x 4 at 24 bits (no row padding) with the last row missing: the header reads, the pixels
    // do not decode.
    const Bytes rows(48, 0x40);
    const Bytes cut = bmp_file({4, 4, 24, 40, 0, {}, {}, prefix(rows, 36)});
    EXPECT_EQ(test_support::refusal_behind_header(BMP, cut, {4, 4}), MSG_IMAGE_DAMAGED);
}

TEST(BmpDecoder, UnreadableLayoutsAreRefusedWithTheDecoderText) {
    // A compression the decoder cannot read (a JPEG stream inside the BMP).
    const auto other = decode_bytes(bmp_file({2, 2, 8, 40, 4, {}, {{1, 2, 3, 0}}, {2, 0, 0, 1}}), bmp_decode);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind, ErrorKind::Library);
    EXPECT_TRUE(other.error().detail.starts_with("Format error decoding Bmp: ")) << other.error().detail;
    // Run-length coding decodes (tested with its own decoder): its pixels come through here too.
    const auto rle = decode_bytes(bmp_file({2, 2, 8, 40, 1, {}, {{1, 2, 3, 0}}, {2, 0, 0, 0, 2, 0, 0, 1}}), bmp_decode);
    ASSERT_TRUE(rle.has_value()) << user_message(rle.error());
    EXPECT_EQ(test_support::pixel_at(rle->image, 0, 0), (test_support::Rgba{1, 2, 3, 255}));
    // Another format altogether: the header read and the decode refuse it alike.
    EXPECT_FALSE(test_support::refusal(BMP, test_support::png_header_only()).empty());
}

// The program's own pixel limit decides which BMP is too large, not the side limit the decoding
// library has by default (2^24): a row of 2^24 + 1 pixels is a picture like any other.
TEST(BmpDecoder, SidesAboveTheLibrarysOwnLimitDecode) {
    const std::int32_t width = (1 << 24) + 1;
    const std::size_t row = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
    Bytes pixels(row, 0);
    pixels[0] = 10;  // the first pixel's blue
    pixels[row - 2] = 30;  // the last pixel's red (its blue, green, red end before one byte of padding)
    const auto decoded = decode_bytes(bmp_file({width, 1, 24, 40, 0, {}, {}, std::move(pixels)}), bmp_decode);
    ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
    EXPECT_EQ(decoded->image.width, static_cast<std::uint32_t>(width));
    EXPECT_EQ(test_support::pixel_at(decoded->image, 0, 0), (test_support::Rgba{0, 0, 10, 255}));
    EXPECT_EQ(test_support::pixel_at(decoded->image, static_cast<std::uint32_t>(width) - 1, 0),
              (test_support::Rgba{30, 0, 0, 255}));
}

TEST(BmpDecoder, CutFilesAreRefused) {
    test_support::expect_cut_files_refused(BMP, bmp_file({4, 4, 24, 40, 0, {}, {}, Bytes(48, 0x40)}), "a.bmp");
    test_support::expect_cut_files_refused(
        BMP, bmp_file({3, 2, 8, 40, 0, {}, {{200, 0, 0, 0}, {0, 0, 200, 0}}, {1, 0, 1, 0, 0, 1, 0, 0}}), "p.bmp");
}

TEST(BmpDecoder, DamagedFilesDecodeOrFailCleanly) {
    test_support::expect_damaged_files_decode_or_fail_cleanly(
        BMP, bmp_file({4, 4, 24, 40, 0, {}, {}, Bytes(48, 0x40)}), "a.bmp");
    test_support::expect_damaged_files_decode_or_fail_cleanly(
        BMP, bmp_file({3, 2, 8, 40, 0, {}, {{200, 0, 0, 0}, {0, 0, 200, 0}}, {1, 0, 1, 0, 0, 1, 0, 0}}), "p.bmp");
}

}  // namespace
