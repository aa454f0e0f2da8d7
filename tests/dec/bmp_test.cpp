#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <random>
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
using test_support::put_le16;
using test_support::put_le32;
using test_support::Rgba;
using test_support::rgba_bytes;

const test_support::DecoderUnderTest BMP = test_support::reader_decoder(bmp_read_header, bmp_decode);

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

using Masks = std::array<std::uint32_t, 4>;  // red, green, blue, alpha

const Rgba BLACK = {0, 0, 0, 255};

// What a test's BMP file holds. The masks go where the header keeps them: inside it from 52 bytes
// on (the alpha mask from 56 on), else in words after a 40-byte header whose compression asks for
// bit fields (three of them, four for BI_ALPHABITFIELDS).
struct BmpParts {
    std::uint32_t header_size = 40;
    std::int32_t width = 1;
    std::int32_t height = 1;  // negative: rows stored top first
    std::uint16_t bits = 24;
    std::uint32_t compression = BI_RGB;
    Masks masks{};
    std::vector<Rgba> palette{};                // BGR entries after a core header, BGRx after the others
    std::optional<std::uint32_t> colours_used{};  // the info header's count; the palette's size by default
    Bytes pixels{};                               // the rows as stored
    std::uint16_t planes = 1;
    std::optional<std::uint32_t> data_offset{};  // right after the palette by default
};

Bytes info_header(const BmpParts& parts) {
    Bytes info;
    put_le32(info, parts.header_size);
    if (parts.header_size == 12) {
        put_le16(info, static_cast<std::uint32_t>(parts.width));
        put_le16(info, static_cast<std::uint32_t>(parts.height));
        put_le16(info, parts.planes);
        put_le16(info, parts.bits);
        return info;
    }
    put_le32(info, static_cast<std::uint32_t>(parts.width));
    put_le32(info, static_cast<std::uint32_t>(parts.height));
    put_le16(info, parts.planes);
    put_le16(info, parts.bits);
    put_le32(info, parts.compression);
    put_le32(info, static_cast<std::uint32_t>(parts.pixels.size()));
    put_le32(info, 2835);
    put_le32(info, 2835);
    put_le32(info, parts.colours_used.value_or(static_cast<std::uint32_t>(parts.palette.size())));
    put_le32(info, 0);
    if (parts.header_size >= 52) {
        for (std::size_t i = 0; i < (parts.header_size >= 56 ? 4u : 3u); ++i) put_le32(info, parts.masks[i]);
        if (parts.header_size >= 108) put_le32(info, 0x73524742);  // "sRGB"
    }
    info.resize(parts.header_size, 0);
    return info;
}

Bytes bmp_bytes(const BmpParts& parts) {
    Bytes tables = info_header(parts);
    if (parts.header_size == 40 && (parts.compression == BI_BITFIELDS || parts.compression == BI_ALPHABITFIELDS))
        for (std::size_t i = 0; i < (parts.compression == BI_ALPHABITFIELDS ? 4u : 3u); ++i)
            put_le32(tables, parts.masks[i]);
    for (const Rgba& entry : parts.palette) {
        tables.insert(tables.end(), {entry[2], entry[1], entry[0]});
        if (parts.header_size != 12) tables.push_back(0x5A);  // the reserved byte, not alpha
    }
    const auto offset = parts.data_offset.value_or(static_cast<std::uint32_t>(14 + tables.size()));
    Bytes out = {'B', 'M'};
    put_le32(out, static_cast<std::uint32_t>(14 + tables.size() + parts.pixels.size()));
    put_le32(out, 0);
    put_le32(out, offset);
    out.insert(out.end(), tables.begin(), tables.end());
    out.insert(out.end(), parts.pixels.begin(), parts.pixels.end());
    return out;
}

// Rows as stored: `values` (one per pixel, rows in storage order) at `bits` per pixel, the leftmost
// pixel in the high bits of a byte, 16- and 32-bit words little-endian, 24-bit values 0xRRGGBB
// stored B, G, R; unused bits set and each row padded to 4 bytes with junk the decoder must skip.
Bytes stored_rows(unsigned bits, std::uint32_t width, const std::vector<std::uint32_t>& values) {
    Bytes out;
    for (std::size_t start = 0; start < values.size(); start += width) {
        const std::size_t row_start = out.size();
        if (bits < 8) {
            for (std::uint32_t x = 0; x < width; x += 8 / bits) {
                unsigned byte = 0;
                for (unsigned i = 0; i < 8 / bits; ++i)
                    byte = byte << bits | (x + i < width ? values[start + x + i] : (1u << bits) - 1);
                out.push_back(static_cast<std::uint8_t>(byte));
            }
        } else {
            for (std::uint32_t x = 0; x < width; ++x)
                for (unsigned i = 0; i < bits / 8; ++i)
                    out.push_back(static_cast<std::uint8_t>(values[start + x] >> (8 * i)));
        }
        while ((out.size() - row_start) % 4 != 0) out.push_back(0xA5);
    }
    return out;
}

// A field of a pixel word scaled to 8 bits: fields of 5 and 6 bits by bit replication, the others
// to the nearest of v x 255 / max; `absent` without a mask.
std::uint8_t field_level(std::uint32_t mask, std::uint32_t word, std::uint8_t absent) {
    if (mask == 0) return absent;
    const std::uint32_t v = (word & mask) >> std::countr_zero(mask);
    const int width = std::popcount(mask);
    if (width == 5) return static_cast<std::uint8_t>(v << 3 | v >> 2);
    if (width == 6) return static_cast<std::uint8_t>(v << 2 | v >> 4);
    const std::uint64_t max = (std::uint64_t{1} << width) - 1;
    return static_cast<std::uint8_t>((std::uint64_t{v} * 510 + max) / (2 * max));
}

Rgba from_masks(const Masks& masks, std::uint32_t word) {
    return {field_level(masks[0], word, 0), field_level(masks[1], word, 0), field_level(masks[2], word, 0),
            field_level(masks[3], word, 255)};
}

// The image these stored values make, rows in storage order, each value through `pixel`.
template <class Pixel>
Rgba8Image image_of(std::uint32_t width, std::int32_t height, const std::vector<std::uint32_t>& values, Pixel pixel) {
    const std::uint32_t rows = static_cast<std::uint32_t>(height < 0 ? -height : height);
    return test_support::make_image(width, rows, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const std::uint32_t stored = height < 0 ? y : rows - 1 - y;
        const Rgba rgba = pixel(values[std::size_t{stored} * width + x]);
        std::copy(rgba.begin(), rgba.end(), p);
    });
}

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

// The depths and codings a test file can take, and where each header size stores them.
struct Depth {
    const char* name;
    std::uint16_t bits;
    std::uint32_t compression;
    Masks masks;  // of bit fields
    bool has_alpha;
};

const Depth DEPTHS[] = {
    {"1-bit palette", 1, BI_RGB, {}, false},
    {"2-bit palette", 2, BI_RGB, {}, false},
    {"4-bit palette", 4, BI_RGB, {}, false},
    {"8-bit palette", 8, BI_RGB, {}, false},
    {"24-bit", 24, BI_RGB, {}, false},
    {"16-bit, 5-5-5 by default", 16, BI_RGB, {}, false},
    {"32-bit, fourth byte alpha", 32, BI_RGB, {}, true},
    {"16-bit 5-6-5 bit fields", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F, 0}, false},
    {"16-bit 4-4-4-4 bit fields", 16, BI_BITFIELDS, {0x0F00, 0x00F0, 0x000F, 0xF000}, true},
    {"32-bit bit fields with alpha", 32, BI_BITFIELDS, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, true},
    {"32-bit bit fields in BGR order, no alpha", 32, BI_BITFIELDS, {0x000000FF, 0x0000FF00, 0x00FF0000, 0}, false},
    {"32-bit 10-10-10 bit fields", 32, BI_BITFIELDS, {0x3FF00000, 0x000FFC00, 0x000003FF, 0}, false},
    {"16-bit pixels under the masks of 32-bit ones", 16, BI_BITFIELDS,
     {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, true},
    {"16-bit 1-5-5-5 alpha bit fields", 16, BI_ALPHABITFIELDS, {0x7C00, 0x03E0, 0x001F, 0x8000}, true},
    {"32-bit alpha bit fields", 32, BI_ALPHABITFIELDS, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, true},
};

// The core header stores palettes and 24-bit pixels; bit fields with an alpha mask need a header
// that keeps one (56 bytes on), or the four mask words after a 40-byte header.
bool header_stores(std::uint32_t header_size, const Depth& depth) {
    if (header_size == 12) return depth.compression == BI_RGB && (depth.bits <= 8 || depth.bits == 24);
    if (depth.compression == BI_ALPHABITFIELDS) return header_size == 40;
    if (depth.compression == BI_BITFIELDS && depth.masks[3] != 0) return header_size >= 56;
    return true;
}

Rgba expected_pixel(const Depth& depth, const std::vector<Rgba>& palette, std::uint32_t v) {
    const auto byte = [](std::uint32_t w) { return static_cast<std::uint8_t>(w); };
    if (depth.bits <= 8) return v < palette.size() ? Rgba{palette[v][0], palette[v][1], palette[v][2], 255} : BLACK;
    if (depth.bits == 24) return {byte(v >> 16), byte(v >> 8), byte(v), 255};
    if (depth.compression != BI_RGB) return from_masks(depth.masks, v);
    if (depth.bits == 16) return from_masks({0x7C00, 0x03E0, 0x001F, 0}, v);
    return {byte(v >> 16), byte(v >> 8), byte(v), byte(v >> 24)};
}

TEST(BmpDecoder, EveryHeaderSizeDecodesTheDepthsItStores) {
    constexpr std::uint32_t WIDTH = 5;  // every row but a 32-bit one needs padding
    for (const std::uint32_t header_size : {12u, 40u, 52u, 56u, 108u, 124u}) {
        for (const Depth& depth : DEPTHS) {
            if (!header_stores(header_size, depth)) continue;
            for (const std::int32_t height : {3, -3}) {
                if (height < 0 && header_size == 12) continue;  // the core header's sides are unsigned
                SCOPED_TRACE(::testing::Message() << header_size << "-byte header, " << depth.name
                                                  << (height < 0 ? ", top-down" : ", bottom-up"));
                std::mt19937 rng(header_size * 97 + depth.bits);
                std::vector<Rgba> palette;
                if (depth.bits <= 8)
                    for (unsigned i = 0; i < 1u << depth.bits; ++i)
                        palette.push_back({std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), 0});
                std::vector<std::uint32_t> values(WIDTH * 3);
                for (auto& v : values)
                    v = depth.bits == 32 ? static_cast<std::uint32_t>(rng()) : rng() % (1u << depth.bits);
                BmpParts parts{.header_size = header_size, .width = WIDTH, .height = height, .bits = depth.bits,
                               .compression = depth.compression, .masks = depth.masks, .palette = palette};
                parts.pixels = stored_rows(depth.bits, WIDTH, values);
                const auto decoded = test_support::decode_with_header(bmp_bytes(parts), bmp_read_header, bmp_decode);
                ASSERT_TRUE(decoded.has_value());
                EXPECT_EQ(decoded->header.has_alpha, depth.has_alpha);
                EXPECT_EQ(decoded->image, image_of(WIDTH, height, values,
                                                   [&](std::uint32_t v) { return expected_pixel(depth, palette, v); }));
            }
        }
    }
}

TEST(BmpDecoder, FieldsOfFiveAndSixBitsReplicateTheirBitsOthersScaleToTheNearestLevel) {
    const Masks rgb565 = {0xF800, 0x07E0, 0x001F, 0};
    struct Case {
        const char* what;
        std::uint32_t header_size;
        std::uint16_t bits;
        std::uint32_t compression;
        Masks masks;
        std::uint32_t word;
        Rgba want;
    };
    const Case cases[] = {
        // Exact scaling would give 25 and 197 for these two 5-bit levels.
        {"5-5-5 by default, red 3 and blue 24", 40, 16, BI_RGB, {}, 3u << 10 | 24, {24, 0, 198, 255}},
        {"5-5-5 by default, green 31", 40, 16, BI_RGB, {}, 31u << 5, {0, 255, 0, 255}},
        // Exact scaling would give 45 for this 6-bit level.
        {"5-6-5, green 11", 40, 16, BI_BITFIELDS, rgb565, 11u << 5, {0, 44, 0, 255}},
        {"5-6-5, all ones", 52, 16, BI_BITFIELDS, rgb565, 0xFFFF, {255, 255, 255, 255}},
        {"4-4-4-4, level 1 everywhere", 56, 16, BI_BITFIELDS, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0x1111, {17, 17, 17, 17}},
        {"1-5-5-5, the alpha bit", 40, 16, BI_ALPHABITFIELDS, {0x7C00, 0x03E0, 0x001F, 0x8000}, 0x8000, {0, 0, 0, 255}},
        {"10-10-10: 512, 1, 1023", 40, 32, BI_BITFIELDS, {0x3FF00000, 0x000FFC00, 0x000003FF, 0},
         512u << 20 | 1u << 10 | 1023, {128, 0, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BmpParts parts{.header_size = c.header_size, .bits = c.bits, .compression = c.compression, .masks = c.masks,
                             .pixels = stored_rows(c.bits, 1, {c.word})};
        const auto decoded = decode_bytes(bmp_bytes(parts), bmp_decode);
        ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
        EXPECT_EQ(test_support::pixel_at(decoded->image, 0, 0), c.want);
    }
}

TEST(BmpDecoder, AlphaComesFromANonZeroMaskOrAFourthByteThatIsNotZeroEverywhere) {
    const Masks argb = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    struct Case {
        const char* what;
        std::uint32_t header_size;
        std::uint16_t bits;
        std::uint32_t compression;
        Masks masks;
        std::vector<std::uint32_t> words;
        Bytes want;
        bool has_alpha;
    };
    const Case cases[] = {
        {"an alpha mask keeps an alpha of 0 everywhere", 124, 32, BI_BITFIELDS, argb, {0x00112233, 0x00445566},
         rgba_bytes({{0x11, 0x22, 0x33, 0}, {0x44, 0x55, 0x66, 0}}), true},
        {"no alpha mask: opaque", 124, 32, BI_BITFIELDS, {0x00FF0000, 0x0000FF00, 0x000000FF, 0},
         {0x80112233, 0x00445566},
         rgba_bytes({{0x11, 0x22, 0x33, 255}, {0x44, 0x55, 0x66, 255}}), false},
        {"fourth bytes 0 everywhere: opaque", 124, 32, BI_RGB, {}, {0x00112233, 0x00445566},
         rgba_bytes({{0x11, 0x22, 0x33, 255}, {0x44, 0x55, 0x66, 255}}), true},
        {"a fourth byte not 0: alpha", 56, 32, BI_RGB, {}, {0x80112233, 0x00445566},
         rgba_bytes({{0x11, 0x22, 0x33, 0x80}, {0x44, 0x55, 0x66, 0}}), true},
        // Without bit fields the masks of the header are not the pixels' layout.
        {"header masks without bit fields", 108, 16, BI_RGB, {0xF800, 0x07E0, 0x001F, 0x8000}, {0x7FFF, 0x8000},
         rgba_bytes({{255, 255, 255, 255}, {0, 0, 0, 255}}), false},
        {"an empty colour mask gives 0", 108, 32, BI_BITFIELDS, {0x00FF0000, 0, 0x000000FF, 0}, {0x80112233, 0x00445566},
         rgba_bytes({{0x11, 0, 0x33, 255}, {0x44, 0, 0x66, 255}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BmpParts parts{.header_size = c.header_size, .width = 2, .bits = c.bits, .compression = c.compression,
                             .masks = c.masks, .pixels = stored_rows(c.bits, 2, c.words)};
        const auto decoded = test_support::decode_with_header(bmp_bytes(parts), bmp_read_header, bmp_decode);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->image, (Rgba8Image{2, 1, c.want}));
        EXPECT_EQ(decoded->header.has_alpha, c.has_alpha);
    }
}

TEST(BmpDecoder, PalettesHoldWhatTheFileStoresAndMissingEntriesAreOpaqueBlack) {
    const std::vector<Rgba> colours = {{200, 0, 0, 0}, {0, 200, 0, 0}, {0, 0, 200, 0}, {9, 8, 7, 0}, {1, 2, 3, 0}};
    const auto take = [&](std::size_t n) {
        return std::vector<Rgba>(colours.begin(), colours.begin() + static_cast<std::ptrdiff_t>(n));
    };
    struct Case {
        const char* what;
        BmpParts parts;
        std::vector<std::uint32_t> indices;
    };
    std::vector<Case> cases = {
        // A core header has no count: the palette ends where the pixel data begins.
        {"core header, 4-bit, five entries", {.header_size = 12, .width = 16, .bits = 4, .palette = take(5)}, {}},
        {"core header, 1-bit", {.header_size = 12, .width = 2, .bits = 1, .palette = take(2)}, {0, 1}},
        {"info header counting three of four", {.width = 4, .bits = 2, .palette = take(3), .colours_used = 3},
         {0, 1, 2, 3}},
        // A count of 0 means all 256, but only two lie before the pixel data.
        {"count of 0, pixel data after two entries", {.width = 4, .bits = 8, .palette = take(2), .colours_used = 0},
         {0, 1, 2, 255}},
        {"V5 header, 1-bit, one entry", {.header_size = 124, .width = 2, .bits = 1, .palette = take(1)}, {0, 1}},
    };
    for (std::uint32_t i = 0; i < 16; ++i) cases[0].indices.push_back(i);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.parts.pixels = stored_rows(c.parts.bits, static_cast<std::uint32_t>(c.parts.width), c.indices);
        const auto decoded = decode_bytes(bmp_bytes(c.parts), bmp_decode);
        ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
        EXPECT_EQ(decoded->image, image_of(static_cast<std::uint32_t>(c.parts.width), 1, c.indices, [&](std::uint32_t v) {
                      const auto& palette = c.parts.palette;
                      return v < palette.size() ? Rgba{palette[v][0], palette[v][1], palette[v][2], 255} : BLACK;
                  }));
    }
}

TEST(BmpDecoder, HeadersAndCodingsItDoesNotKnowAreRefused) {
    struct Case {
        const char* what;
        BmpParts parts;
        bool damaged;  // else refused in the detail form
    };
    const Bytes row(4, 0);
    const Case cases[] = {
        {"an OS/2 2.x header of 64 bytes", {.header_size = 64, .pixels = row}, false},
        {"a header of 16 bytes", {.header_size = 16, .pixels = row}, false},
        {"bit fields on 24-bit pixels",
         {.compression = BI_BITFIELDS, .masks = {0xFF0000, 0xFF00, 0xFF, 0}, .pixels = row}, true},
        {"3 bits per pixel", {.bits = 3, .pixels = row}, true},
        {"32 bits after a core header", {.header_size = 12, .bits = 32, .pixels = row}, true},
        {"two planes", {.pixels = row, .planes = 2}, true},
        {"pixel data inside the headers", {.pixels = row, .data_offset = 40}, true},
        {"bit field masks in the pixel data",
         {.bits = 16, .compression = BI_BITFIELDS, .masks = {0xF800, 0x07E0, 0x001F, 0}, .pixels = row,
          .data_offset = 54},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = test_support::refusal(BMP, bmp_bytes(c.parts));
        if (c.damaged) {
            EXPECT_EQ(message, MSG_IMAGE_DAMAGED);
        } else {
            EXPECT_TRUE(message.starts_with(MSG_PROCESSING_FAILED_DETAIL_PREFIX)) << message;
        }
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

// Small files of the other headers and codings, for the sweeps.
std::vector<Bytes> sweep_files() {
    const std::vector<Rgba> palette = {{200, 0, 0, 0}, {0, 200, 0, 0}, {0, 0, 200, 0}};
    const std::vector<std::uint32_t> indices = {0, 1, 2, 2, 1, 0};
    const std::vector<std::uint32_t> words = {0x80112233, 0xFF445566, 0x00778899, 0x7FAABBCC, 0x01DDEEFF, 0x10203040};
    const Masks argb = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    return {
        bmp_file({4, 4, 24, 40, 0, {}, {}, Bytes(48, 0x40)}),
        bmp_file({3, 2, 8, 40, 0, {}, {{200, 0, 0, 0}, {0, 0, 200, 0}}, {1, 0, 1, 0, 0, 1, 0, 0}}),
        bmp_bytes({.header_size = 12, .width = 3, .height = 2, .bits = 4, .palette = palette,
                   .pixels = stored_rows(4, 3, indices)}),
        bmp_bytes({.header_size = 56, .width = 3, .height = -2, .bits = 2, .palette = palette,
                   .pixels = stored_rows(2, 3, indices)}),
        bmp_bytes({.header_size = 52, .width = 3, .height = 2, .bits = 16, .compression = BI_BITFIELDS,
                   .masks = {0xF800, 0x07E0, 0x001F, 0}, .pixels = stored_rows(16, 3, words)}),
        bmp_bytes({.width = 3, .height = 2, .bits = 32, .compression = BI_ALPHABITFIELDS, .masks = argb,
                   .pixels = stored_rows(32, 3, words)}),
    };
}

TEST(BmpDecoder, CutFilesAreRefused) {
    for (const Bytes& file : sweep_files()) test_support::expect_cut_files_refused(BMP, file, "a.bmp");
}

TEST(BmpDecoder, DamagedFilesDecodeOrFailCleanly) {
    for (const Bytes& file : sweep_files()) test_support::expect_damaged_files_decode_or_fail_cleanly(BMP, file, "a.bmp");
}

}  // namespace
