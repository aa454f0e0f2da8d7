#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dec/bmp.h"
#include "image/messages.h"
#include "support.h"

namespace {

using test_support::pixel_at;
using test_support::Rgba;

constexpr std::uint32_t RLE8 = 1;
constexpr std::uint32_t RLE4 = 2;

void put_le(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A run-length coded BMP: file header, an info header of `header_size` bytes (BITMAPINFOHEADER's
// fields, the rest 0), a palette of `colours` (palette index i is (i, 2i, 3i)), then the coded data.
Bytes rle_bmp(std::int32_t width, std::int32_t height, std::uint32_t compression, const Bytes& data,
              std::uint32_t colours = 4, std::uint16_t bits = 0, std::uint32_t header_size = 40) {
    if (bits == 0) bits = compression == RLE8 ? 8 : 4;
    const std::uint32_t offset = 14 + header_size + colours * 4;
    Bytes out = {'B', 'M'};
    put_le(out, offset + static_cast<std::uint32_t>(data.size()), 4);
    put_le(out, 0, 4);
    put_le(out, offset, 4);
    put_le(out, header_size, 4);
    put_le(out, static_cast<std::uint32_t>(width), 4);
    put_le(out, static_cast<std::uint32_t>(height), 4);
    put_le(out, 1, 2);
    put_le(out, bits, 2);
    put_le(out, compression, 4);
    put_le(out, static_cast<std::uint32_t>(data.size()), 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, colours, 4);
    put_le(out, 0, 4);
    out.resize(14 + header_size, 0);
    for (std::uint32_t i = 0; i < colours; ++i) out.insert(out.end(), {std::uint8_t(3 * i), std::uint8_t(2 * i), std::uint8_t(i), 0});
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Rgba colour(unsigned index) { return {std::uint8_t(index), std::uint8_t(2 * index), std::uint8_t(3 * index), 255}; }
const Rgba NONE = {0, 0, 0, 0};
const Rgba BLACK = {0, 0, 0, 255};

// Decodes through the BMP decoder, as the program does.
Result<DecodedImage> decode(const Bytes& file) {
    std::FILE* stream = std::tmpfile();
    std::fwrite(file.data(), 1, file.size(), stream);
    std::rewind(stream);
    auto decoded = bmp_decode(stream);
    std::fclose(stream);
    return decoded;
}

std::vector<Rgba> row(const Rgba8Image& image, std::uint32_t y) {
    std::vector<Rgba> out;
    for (std::uint32_t x = 0; x < image.width; ++x) out.push_back(pixel_at(image, x, y));
    return out;
}

TEST(BmpRle, EncodedAndAbsoluteRunsPaintRowsBottomUp) {
    // Bottom row: two of index 1, then absolute 2 3 0 (odd length, one pad byte); top row: absolute
    // 3 2 1, then one of index 0.
    const Bytes data = {2, 1, 0, 3, 2, 3, 0, /*pad*/ 0, /*end of line*/ 0, 0,
                        0, 3, 3, 2, 1, /*pad*/ 0, 1, 0, /*end of line*/ 0, 0, /*end of bitmap*/ 0, 1};
    const auto decoded = decode(rle_bmp(5, 2, RLE8, data));
    ASSERT_TRUE(decoded) << user_message(decoded.error());
    EXPECT_EQ(decoded->image.width, 5u);
    EXPECT_EQ(decoded->image.height, 2u);
    EXPECT_TRUE(decoded->header.has_alpha);
    EXPECT_EQ(row(decoded->image, 1), (std::vector<Rgba>{colour(1), colour(1), colour(2), colour(3), colour(0)}));
    EXPECT_EQ(row(decoded->image, 0), (std::vector<Rgba>{colour(3), colour(2), colour(1), colour(0), NONE}));
}

TEST(BmpRle, FourBitRunsAlternateTheirNibbles) {
    // A run of five alternating 1 and 2; then absolute 3 1 2 (two bytes: 0x31 0x20).
    const Bytes data = {5, 0x12, 0, 0, 0, 3, 0x31, 0x20, 0, 0, 0, 1};
    const auto decoded = decode(rle_bmp(5, 2, RLE4, data));
    ASSERT_TRUE(decoded) << user_message(decoded.error());
    EXPECT_EQ(row(decoded->image, 1), (std::vector<Rgba>{colour(1), colour(2), colour(1), colour(2), colour(1)}));
    EXPECT_EQ(row(decoded->image, 0), (std::vector<Rgba>{colour(3), colour(1), colour(2), NONE, NONE}));
}

TEST(BmpRle, DeltasAndEarlyEndsLeaveUnreachedPixelsTransparent) {
    // One pixel, a move two right and one up, one pixel, then the end of the bitmap.
    const Bytes data = {1, 1, 0, 2, 2, 1, 1, 2, 0, 1};
    const auto decoded = decode(rle_bmp(4, 3, RLE8, data));
    ASSERT_TRUE(decoded) << user_message(decoded.error());
    EXPECT_EQ(row(decoded->image, 2), (std::vector<Rgba>{colour(1), NONE, NONE, NONE}));
    EXPECT_EQ(row(decoded->image, 1), (std::vector<Rgba>{NONE, NONE, NONE, colour(2)}));
    EXPECT_EQ(row(decoded->image, 0), (std::vector<Rgba>{NONE, NONE, NONE, NONE}));
}

TEST(BmpRle, TopDownFilesPaintTheFirstRowAtTheTop) {
    const Bytes data = {2, 1, 0, 0, 2, 2, 0, 1};
    const auto decoded = decode(rle_bmp(2, -2, RLE8, data));
    ASSERT_TRUE(decoded) << user_message(decoded.error());
    EXPECT_EQ(row(decoded->image, 0), (std::vector<Rgba>{colour(1), colour(1)}));
    EXPECT_EQ(row(decoded->image, 1), (std::vector<Rgba>{colour(2), colour(2)}));
}

TEST(BmpRle, IndicesPastThePaletteAreOpaqueBlack) {
    const auto decoded = decode(rle_bmp(2, 1, RLE8, {1, 3, 1, 200, 0, 1}, 4));
    ASSERT_TRUE(decoded) << user_message(decoded.error());
    EXPECT_EQ(row(decoded->image, 0), (std::vector<Rgba>{colour(3), BLACK}));
}

TEST(BmpRle, DataEndingAfterTheLastRowNeedsNoEndMark) {
    const auto decoded = decode(rle_bmp(2, 2, RLE8, {2, 1, 0, 0, 2, 2, 0, 0}));
    ASSERT_TRUE(decoded) << user_message(decoded.error());
    EXPECT_EQ(row(decoded->image, 0), (std::vector<Rgba>{colour(2), colour(2)}));
}

TEST(BmpRle, RunsOutsideTheImageAndCutDataAreDamage) {
    struct Case {
        const char* what;
        std::int32_t width, height;
        std::uint32_t compression;
        Bytes data;
    };
    const Case cases[] = {
        {"encoded run past the row", 4, 2, RLE8, {5, 1, 0, 1}},
        {"absolute run past the row", 2, 2, RLE8, {0, 3, 1, 1, 1, 0, 0, 1}},
        {"four-bit run past the row", 3, 1, RLE4, {4, 0x11, 0, 1}},
        {"move past the right edge", 4, 2, RLE8, {0, 2, 5, 0, 0, 1}},
        {"move past the top", 4, 2, RLE8, {0, 2, 0, 3, 0, 1}},
        {"pixels after the last row", 2, 1, RLE8, {2, 1, 0, 0, 1, 1, 0, 1}},
        {"data cut before the last row", 2, 3, RLE8, {2, 1, 0, 0, 2, 2}},
        {"absolute run cut short", 4, 1, RLE8, {0, 4, 1, 1}},
        {"delta cut short", 4, 1, RLE8, {0, 2, 1}},
        {"no data at all", 4, 1, RLE8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decoded = decode(rle_bmp(c.width, c.height, c.compression, c.data));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(user_message(decoded.error()), MSG_IMAGE_DAMAGED);
    }
}

TEST(BmpRle, HeadersAreReadWithoutDecodingAndCheckedForDamage) {
    std::FILE* stream = std::tmpfile();
    // Runs enough to fill the stream's buffer many times over.
    Bytes runs;
    for (int row = 0; row < 3000; ++row) runs.insert(runs.end(), {7, 1, 0, 0});
    const Bytes file = rle_bmp(7, -3000, RLE4, runs);
    std::fwrite(file.data(), 1, file.size(), stream);
    std::rewind(stream);
    const auto header = bmp_read_header(stream);
    // The header read takes the headers and the palette, and stops where the runs begin.
    const long stopped_at = std::ftell(stream);
    std::fclose(stream);
    ASSERT_TRUE(header) << user_message(header.error());
    EXPECT_EQ(header->width, 7u);
    EXPECT_EQ(header->height, 3000u);
    EXPECT_TRUE(header->has_alpha);
    EXPECT_EQ(stopped_at, 14 + 40 + 4 * 4);

    // A bit depth that does not match the coding, a palette cut short, a negative width.
    const Bytes bad_depth = rle_bmp(2, 2, RLE8, {0, 1}, 4, 4);
    Bytes cut_palette = rle_bmp(2, 2, RLE8, {}, 256);
    cut_palette.resize(14 + 40 + 100);
    for (const Bytes& bad : {bad_depth, cut_palette, rle_bmp(-2, 2, RLE8, {0, 1})}) {
        const auto decoded = decode(bad);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(user_message(decoded.error()), MSG_IMAGE_DAMAGED);
    }
}

TEST(BmpRle, EveryInfoHeaderSizeCarriesRunLengthData) {
    // The V2 to V5 headers, and OS/2's 64-byte header, all begin with BITMAPINFOHEADER's fields.
    for (const std::uint32_t header_size : {40u, 52u, 56u, 108u, 124u, 64u}) {
        for (const std::uint32_t compression : {RLE8, RLE4}) {
            SCOPED_TRACE(::testing::Message() << header_size << "-byte header, RLE" << (compression == RLE8 ? 8 : 4));
            // RLE8: three of index 1, then absolute 2 3 0 (odd, padded). RLE4: three alternating 1 and 2,
            // then absolute 2 1 3.
            const Bytes data = compression == RLE8 ? Bytes{3, 1, 0, 0, 0, 3, 2, 3, 0, 0, 0, 0, 0, 1}
                                                   : Bytes{3, 0x12, 0, 0, 0, 3, 0x21, 0x30, 0, 0, 0, 1};
            const auto decoded = decode(rle_bmp(3, 2, compression, data, 4, 0, header_size));
            ASSERT_TRUE(decoded) << user_message(decoded.error());
            if (compression == RLE8) {
                EXPECT_EQ(row(decoded->image, 1), (std::vector<Rgba>{colour(1), colour(1), colour(1)}));
                EXPECT_EQ(row(decoded->image, 0), (std::vector<Rgba>{colour(2), colour(3), colour(0)}));
            } else {
                EXPECT_EQ(row(decoded->image, 1), (std::vector<Rgba>{colour(1), colour(2), colour(1)}));
                EXPECT_EQ(row(decoded->image, 0), (std::vector<Rgba>{colour(2), colour(1), colour(3)}));
            }
        }
    }
}

// A few bytes of runs can rightly stand for a whole canvas: a file that declares one too large to
// make fails as too large, and one whose runs are damaged fails as damaged, before any canvas.
TEST(BmpRle, ACanvasTooLargeToMakeIsNotMadeForDamagedRuns) {
    const std::int32_t side = 16383;  // within the pixel limit; 4 bytes a pixel are past the allocation cap
    const auto whole = decode(rle_bmp(side, side, RLE8, {255, 1, 0, 0, 0, 1}));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, ErrorKind::OutOfMemory);
    for (const Bytes& damaged : {Bytes{255, 1, 0, 0, 255, 1}, Bytes{255, 1, 0, 2, 0}, Bytes{0, 5, 1, 1}}) {
        const auto decoded = decode(rle_bmp(side, side, RLE8, damaged));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(user_message(decoded.error()), MSG_IMAGE_DAMAGED);
    }
}

TEST(BmpRle, CutAndDamagedFilesNeverDecodeToAWrongPicture) {
    const test_support::DecoderUnderTest bmp = test_support::reader_decoder(bmp_read_header, bmp_decode);
    // Two rows, each ended; the end-of-bitmap mark after them adds nothing.
    const Bytes data = {2, 1, 0, 3, 2, 3, 0, 0, 0, 0, 0, 3, 3, 2, 1, 0, 1, 0, 0, 0, 0, 1};
    const Bytes file = rle_bmp(5, 2, RLE8, data);
    test_support::SweepRules rules;
    rules.decodes_whole_from = file.size() - 2;
    test_support::expect_cut_files_refused(bmp, file, "r.bmp", rules);
    // Damage to the sides makes pictures of up to 2^24 pixels, long to paint.
    rules.left_alone = {18, 26};
    test_support::expect_damaged_files_decode_or_fail_cleanly(bmp, file, "r.bmp", rules);
}

}  // namespace
