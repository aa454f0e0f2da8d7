#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <tiffio.h>

#include "dec/tiff.h"
#include "fmt/libtiff_glue.h"
#include "image/messages.h"
#include "support.h"

namespace {

using test_support::decode_bytes;
using test_support::pixel_at;
using test_support::prefix;
using test_support::put_le16;
using test_support::put_le32;
using test_support::Rgba;
using test_support::TempDir;

const test_support::DecoderUnderTest TIFF_DECODER = test_support::reader_decoder(tiff_read_header, tiff_decode);

struct TiffSpec {
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 3, bits = 8, photometric = PHOTOMETRIC_RGB;
    std::vector<std::uint16_t> extra;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    Bytes data;  // rows of interleaved samples, 16-bit samples in the machine's order
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint32_t tile = 0;  // square tiles of this side; 0 for strips
    std::uint16_t compression = COMPRESSION_NONE;
    bool planar = false;              // each sample in a plane of its own
    std::uint32_t rows_per_strip = 0;  // 0 for one strip
    Bytes colour_map{};                // the ColorMap tag's red, green and blue rows, 16-bit samples
};

// The samples of one plane: all of them for contiguous data, sample `plane` alone for planar.
Bytes plane_of(const TiffSpec& spec, std::uint16_t plane) {
    if (!spec.planar) return spec.data;
    const std::size_t sample_bytes = spec.bits / 8u;
    const std::size_t pixels = spec.data.size() / (sample_bytes * spec.samples);
    Bytes out(pixels * sample_bytes);
    for (std::size_t i = 0; i < pixels; ++i)
        std::copy_n(spec.data.data() + (i * spec.samples + plane) * sample_bytes, sample_bytes, out.data() + i * sample_bytes);
    return out;
}

// A TIFF written by libtiff: strips or square tiles, of contiguous samples or one plane a sample.
Bytes write_tiff(const TiffSpec& spec) {
    TempDir dir;
    const auto path = dir / "fixture.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, spec.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spec.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, spec.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, spec.compression);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, spec.sample_format);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, spec.orientation);
    if (!spec.extra.empty())
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(spec.extra.size()), spec.extra.data());
    if (!spec.colour_map.empty()) {
        const auto* map = reinterpret_cast<const std::uint16_t*>(spec.colour_map.data());
        const std::size_t entries = spec.colour_map.size() / 6;
        TIFFSetField(tif, TIFFTAG_COLORMAP, map, map + entries, map + 2 * entries);
    }
    const std::uint16_t planes = spec.planar ? spec.samples : 1;
    const std::size_t pixel_bytes = std::size_t{spec.samples} / planes * spec.bits / 8;
    const std::size_t stride = std::size_t{spec.width} * pixel_bytes;
    for (std::uint16_t plane = 0; plane < planes; ++plane) {
        Bytes data = plane_of(spec, plane);
        if (spec.tile == 0) {
            if (plane == 0) TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.rows_per_strip == 0 ? spec.height : spec.rows_per_strip);
            for (std::uint32_t y = 0; y < spec.height; ++y)
                EXPECT_EQ(TIFFWriteScanline(tif, data.data() + y * stride, y, plane), 1);
            continue;
        }
        if (plane == 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, spec.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, spec.tile);
        }
        Bytes tile(spec.tile * spec.tile * pixel_bytes);
        for (std::uint32_t ty = 0; ty < spec.height; ty += spec.tile)
            for (std::uint32_t tx = 0; tx < spec.width; tx += spec.tile) {
                std::fill(tile.begin(), tile.end(), 0);
                for (std::uint32_t y = ty; y < std::min(spec.height, ty + spec.tile); ++y)
                    std::copy_n(data.data() + y * stride + tx * pixel_bytes,
                                std::min(spec.tile, spec.width - tx) * pixel_bytes,
                                tile.data() + (y - ty) * spec.tile * pixel_bytes);
                EXPECT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, plane), 0);
            }
    }
    TIFFClose(tif);
    const std::string bytes = test_support::read_file(path);
    return Bytes(bytes.begin(), bytes.end());
}

// A little-endian 8-bit grey TIFF built by hand: the directory comes right after the header and
// the strip after the directory, with `data` as the strip (whatever its length); an orientation
// tag when one is given.
Bytes crafted_tiff(std::uint32_t width, std::uint32_t height, const Bytes& data,
                   std::optional<std::uint16_t> orientation = std::nullopt) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    constexpr std::uint16_t SHORT = 3, LONG = 4;
    std::vector<Entry> entries = {{256, LONG, width}, {257, LONG, height}, {258, SHORT, 8},
                                  {259, SHORT, 1},    {262, SHORT, 1},     {273, LONG, 0}};
    if (orientation) entries.push_back({274, SHORT, *orientation});
    entries.insert(entries.end(), {{277, SHORT, 1}, {278, LONG, height}, {279, LONG, width * height}});
    const auto strip_at = static_cast<std::uint32_t>(8 + 2 + entries.size() * 12 + 4);
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    put_le16(out, static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        put_le16(out, e.tag);
        put_le16(out, e.type);
        put_le32(out, 1);
        put_le32(out, e.tag == 273 ? strip_at : e.value);
    }
    put_le32(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(TiffDecoder, SampleLayoutsAndStraightAlpha) {
    Bytes rgb16;
    for (std::uint16_t v : {0xAB12, 0x0001, 0xFFFF, 0x8000, 0x7F00, 0x0100}) {
        std::uint8_t raw[2];
        std::memcpy(raw, &v, 2);
        rgb16.insert(rgb16.end(), raw, raw + 2);
    }
    struct Case {
        const char* name;
        TiffSpec spec;
        Bytes want;  // RGBA of the pixels
        int tolerance;
        bool has_alpha;
    };
    using test_support::rgba_bytes;
    const Case cases[] = {
        {"RGB", {2, 1, 3, 8, PHOTOMETRIC_RGB, {}, 1, {1, 2, 3, 250, 251, 252}},
         rgba_bytes({{1, 2, 3, 255}, {250, 251, 252, 255}}), 0, false},
        {"grey", {2, 1, 1, 8, PHOTOMETRIC_MINISBLACK, {}, 1, {7, 200}},
         rgba_bytes({{7, 7, 7, 255}, {200, 200, 200, 255}}), 0, false},
        {"16-bit RGB", {2, 1, 3, 16, PHOTOMETRIC_RGB, {}, 1, rgb16},
         rgba_bytes({{0xAB, 0x00, 0xFF, 255}, {0x80, 0x7F, 0x01, 255}}), 1, false},
        {"RGB + unassociated alpha",
         {2, 1, 4, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}, 1, {200, 100, 50, 128, 9, 8, 7, 255}},
         rgba_bytes({{200, 100, 50, 128}, {9, 8, 7, 255}}), 1, true},
        {"RGB + associated alpha",
         {2, 1, 4, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_ASSOCALPHA}, 1, {100, 50, 25, 128, 0, 0, 0, 0}},
         rgba_bytes({{199, 100, 50, 128}, {0, 0, 0, 0}}), 1, true},
        {"grey + unassociated alpha",
         {2, 1, 2, 8, PHOTOMETRIC_MINISBLACK, {EXTRASAMPLE_UNASSALPHA}, 1, {200, 128, 10, 255}},
         rgba_bytes({{200, 200, 200, 128}, {10, 10, 10, 255}}), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = test_support::decode_with_header(write_tiff(c.spec), tiff_read_header, tiff_decode);
        ASSERT_TRUE(decoded.has_value());
        ASSERT_EQ(decoded->image.width, 2u);
        ASSERT_EQ(decoded->image.height, 1u);
        EXPECT_EQ(decoded->header.has_alpha, c.has_alpha);
        for (std::uint32_t x = 0; x < 2; ++x)
            EXPECT_TRUE(test_support::rgba_near(pixel_at(decoded->image, x, 0), test_support::rgba_of(c.want, x),
                                                c.tolerance))
                << x;
    }
}

TEST(TiffDecoder, OrientationTagIsReportedAndThePixelsStayAsStored) {
    // Stored 4 x 2, pixel (x, y) red = x + 4y.
    Bytes stored;
    for (std::uint8_t i = 0; i < 8; ++i) stored.insert(stored.end(), {i, 0, 0});
    Rgba8Image as_stored{4, 2, {}};
    for (std::uint8_t i = 0; i < 8; ++i) as_stored.pixels.insert(as_stored.pixels.end(), {i, 0, 0, 255});
    for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const auto decoded = test_support::decode_with_header(
            write_tiff({4, 2, 3, 8, PHOTOMETRIC_RGB, {}, orientation, stored}), tiff_read_header, tiff_decode);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->header.orientation, orientation);
        EXPECT_EQ(decoded->image, as_stored);
    }
    // A tag outside 1..8 counts as none.
    const auto odd = test_support::decode_with_header(crafted_tiff(2, 2, {1, 2, 3, 4}, 9), tiff_read_header,
                                                      tiff_decode);
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->header.orientation, 1);
    EXPECT_EQ(pixel_at(odd->image, 1, 1), (Rgba{4, 4, 4, 255}));
}

TEST(TiffDecoder, HeaderSizeTestsAndDamagedStrips) {
    EXPECT_EQ(test_support::refusal(TIFF_DECODER, crafted_tiff(16384, 16383, {})), MSG_IMAGE_TOO_LARGE);
    // A zero side the library refuses itself, with its own text.
    for (const auto& [width, height] : {std::pair{0u, 8u}, std::pair{8u, 0u}}) {
        const std::string zero = test_support::refusal(TIFF_DECODER, crafted_tiff(width, height, {}));
        EXPECT_TRUE(zero.starts_with("处理失败：Format error decoding Tiff: ")) << zero;
    }

    Bytes strip(64);
    for (std::size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<std::uint8_t>(i * 4);
    const auto whole = decode_bytes(crafted_tiff(8, 8, strip), tiff_decode);
    ASSERT_TRUE(whole.has_value()) << user_message(whole.error());
    EXPECT_EQ(pixel_at(whole->image, 7, 7), (Rgba{252, 252, 252, 255}));

    // The directory is whole, the strip is cut short: the header reads, the pixels do not decode.
    EXPECT_EQ(test_support::refusal_behind_header(TIFF_DECODER, crafted_tiff(8, 8, prefix(strip, 40)), {8, 8}),
              MSG_IMAGE_DAMAGED);
}

TEST(TiffDecoder, LibraryTextReachesTheMessageAndNothingIsPrinted) {
    const Bytes garbage = {'I', 'I', 42, 0, 8, 0, 0, 0, 'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'};
    Bytes strip(64, 7);
    const Bytes cut = crafted_tiff(8, 8, prefix(strip, 40));
    testing::internal::CaptureStderr();
    const auto refused = decode_bytes(garbage, tiff_read_header);
    const auto cut_decoded = decode_bytes(cut, tiff_decode);
    const auto png = test_support::refusal(TIFF_DECODER, test_support::png_header_only());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(cut_decoded.has_value());
    ASSERT_FALSE(refused.has_value());
    const std::string_view label = "Format error decoding Tiff: ";
    EXPECT_EQ(refused.error().kind, ErrorKind::Library);
    EXPECT_TRUE(refused.error().detail.starts_with(label)) << refused.error().detail;
    EXPECT_GT(refused.error().detail.size(), label.size());
    EXPECT_FALSE(png.empty());
}

TEST(TiffDecoder, CutFilesAreRefused) {
    test_support::expect_cut_files_refused(TIFF_DECODER, write_tiff({4, 3, 3, 8, PHOTOMETRIC_RGB, {}, 1, Bytes(36, 9)}),
                                           "a.tif");
}

TEST(TiffDecoder, DamagedFilesDecodeOrFailCleanly) {
    test_support::expect_damaged_files_decode_or_fail_cleanly(
        TIFF_DECODER, write_tiff({4, 3, 3, 8, PHOTOMETRIC_RGB, {}, 1, Bytes(36, 9)}), "a.tif");
}

// ---- samples as stored ---------------------------------------------------------------------

template <class T>
Bytes samples_of(std::initializer_list<T> values) {
    Bytes out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

std::vector<Rgba> pixels_of(const Rgba8Image& image) {
    std::vector<Rgba> out;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) out.push_back(pixel_at(image, x, y));
    return out;
}

// Straight (unassociated) alpha is taken as stored: the colour of a nearly transparent pixel keeps
// every bit, so a lossless output gives back the very same pixels.
TEST(TiffDecoder, UnassociatedAlphaKeepsEveryColourExactly) {
    const Bytes rgba = {200, 100, 50, 1, 200, 100, 50, 128, 200, 100, 50, 0, 7, 8, 9, 255};
    for (const std::uint32_t tile : {0u, 16u}) {
        SCOPED_TRACE(tile);
        const auto decoded =
            decode_bytes(write_tiff({2, 2, 4, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}, ORIENTATION_TOPLEFT, rgba,
                                     SAMPLEFORMAT_UINT, tile}),
                         tiff_decode);
        ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
        EXPECT_EQ(decoded->image.pixels, rgba);
        EXPECT_TRUE(decoded->header.has_alpha);
    }
    // Associated alpha is divided out, rounding down.
    const auto associated = decode_bytes(
        write_tiff({1, 1, 4, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_ASSOCALPHA}, ORIENTATION_TOPLEFT, {64, 32, 0, 128}}),
        tiff_decode);
    ASSERT_TRUE(associated.has_value()) << user_message(associated.error());
    EXPECT_EQ(pixel_at(associated->image, 0, 0), (Rgba{127, 63, 0, 128}));
}

// Small tiles of uncompressed samples read as well as strips do.
TEST(TiffDecoder, SmallUncompressedTilesDecode) {
    const std::uint32_t width = 40, height = 24;
    for (const std::uint16_t samples : {1, 3}) {
        SCOPED_TRACE(samples);
        Bytes data(std::size_t{width} * height * samples);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 40);
        const std::uint16_t photometric = samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
        const auto decoded = decode_bytes(
            write_tiff({width, height, samples, 8, photometric, {}, ORIENTATION_TOPLEFT, data, SAMPLEFORMAT_UINT, 16}),
            tiff_decode);
        ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint8_t* s = &data[(std::size_t{y} * width + x) * samples];
                const Rgba want = samples == 1 ? Rgba{s[0], s[0], s[0], 255} : Rgba{s[0], s[1], s[2], 255};
                ASSERT_EQ(pixel_at(decoded->image, x, y), want) << x << "," << y;
            }
    }
}

// A tile may pad the image up to the 16-pixel grid, or be as large as the tiles writers give small
// images (libtiff 256, GDAL 512); one larger than both claims memory no part of the image needs.
TEST(TiffDecoder, TilesPadTheImageToTheGridOrToTheSidesWritersUse) {
    const std::uint32_t width = 20, height = 12;
    Bytes data(std::size_t{width} * height * 3);
    Bytes want;
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    for (std::size_t i = 0; i < data.size(); i += 3) want.insert(want.end(), {data[i], data[i + 1], data[i + 2], 255});
    for (const std::uint32_t tile : {32u, 256u, 1024u, 1040u}) {
        SCOPED_TRACE(tile);
        TiffSpec spec{width, height, 3, 8, PHOTOMETRIC_RGB, {}, ORIENTATION_TOPLEFT, data, SAMPLEFORMAT_UINT, tile,
                      COMPRESSION_ADOBE_DEFLATE};
        const Bytes file = write_tiff(spec);
        if (tile > 1024) {
            EXPECT_EQ(test_support::refusal_behind_header(TIFF_DECODER, file, {width, height}), MSG_IMAGE_DAMAGED);
            continue;
        }
        const auto decoded = decode_bytes(file, tiff_decode);
        ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
        EXPECT_EQ(decoded->image.pixels, want);
    }
}

// Sixteen-bit samples are rounded to eight; grey stored with white as zero is turned back.
TEST(TiffDecoder, SixteenBitAndWhiteIsZeroSamplesBecomeEightBits) {
    const auto wide = decode_bytes(write_tiff({2, 1, 3, 16, PHOTOMETRIC_RGB, {}, ORIENTATION_TOPLEFT,
                                               samples_of<std::uint16_t>({0, 257, 65535, 128, 32767, 32896})}),
                                   tiff_decode);
    ASSERT_TRUE(wide.has_value()) << user_message(wide.error());
    EXPECT_EQ(pixels_of(wide->image), (std::vector<Rgba>{{0, 1, 255, 255}, {0, 127, 128, 255}}));
    const auto white_is_zero = decode_bytes(
        write_tiff({3, 1, 1, 8, PHOTOMETRIC_MINISWHITE, {}, ORIENTATION_TOPLEFT, {0, 100, 255}}), tiff_decode);
    ASSERT_TRUE(white_is_zero.has_value()) << user_message(white_is_zero.error());
    EXPECT_EQ(pixels_of(white_is_zero->image), (std::vector<Rgba>{{255, 255, 255, 255}, {155, 155, 155, 255}, {0, 0, 0, 255}}));
}

// Floating-point samples on the 0..1 scale are clamped, scaled and rounded: grey, RGB and RGBA, in
// 32 and 16 bits.
TEST(TiffDecoder, FloatingPointSamplesBecomeEightBits) {
    const auto f32 = [](std::initializer_list<float> v) { return samples_of<float>(v); };
    // Half precision: 0, 0.5, 1, 2 (clamped), -1 (clamped), 0.25.
    const Bytes halves = samples_of<std::uint16_t>({0x0000, 0x3800, 0x3C00, 0x4000, 0xBC00, 0x3400});
    struct Case {
        const char* name;
        TiffSpec spec;
        std::vector<Rgba> pixels;
        bool alpha;
    };
    const Case cases[] = {
        {"32-bit grey", {3, 1, 1, 32, PHOTOMETRIC_MINISBLACK, {}, ORIENTATION_TOPLEFT, f32({0.0f, 0.5f, 1.5f}), SAMPLEFORMAT_IEEEFP},
         {{0, 0, 0, 255}, {128, 128, 128, 255}, {255, 255, 255, 255}}, false},
        {"32-bit RGB", {2, 1, 3, 32, PHOTOMETRIC_RGB, {}, ORIENTATION_TOPLEFT, f32({-0.5f, 0.2f, 1.0f, 0.25f, 0.75f, 0.999f}), SAMPLEFORMAT_IEEEFP},
         {{0, 51, 255, 255}, {64, 191, 255, 255}}, false},
        {"32-bit RGBA", {1, 1, 4, 32, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}, ORIENTATION_TOPLEFT, f32({1.0f, 0.5f, 0.0f, 0.5f}), SAMPLEFORMAT_IEEEFP},
         {{255, 128, 0, 128}}, true},
        {"16-bit RGB", {2, 1, 3, 16, PHOTOMETRIC_RGB, {}, ORIENTATION_TOPLEFT, halves, SAMPLEFORMAT_IEEEFP},
         {{0, 128, 255}, {255, 0, 64}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_bytes(write_tiff(c.spec), tiff_decode);
        ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
        std::vector<Rgba> want = c.pixels;
        for (Rgba& p : want)
            if (!c.alpha) p[3] = 255;
        EXPECT_EQ(pixels_of(decoded->image), want);
        EXPECT_EQ(decoded->header.has_alpha, c.alpha);
    }
}

// ---- every layout of stored samples --------------------------------------------------------

// A sample of 8 or 16 bits as 8 bits, rounded to nearest.
std::uint8_t to_8bit(std::uint32_t value, std::uint16_t bits) {
    return bits == 8 ? static_cast<std::uint8_t>(value) : static_cast<std::uint8_t>((value * 255 + 32767) / 65535);
}

// Associated alpha divided out, rounding down; a clear pixel loses its colour.
std::uint8_t straight(std::uint8_t colour, std::uint8_t alpha) {
    if (alpha == 255) return colour;
    if (alpha == 0) return 0;
    return static_cast<std::uint8_t>(std::min(255, colour * 255 / alpha));
}

// Inks as libtiff's RGBA reader turns them into light: (255 - ink) x (255 - black) / 255, rounded down.
std::uint8_t light_of(std::uint8_t ink, std::uint8_t black) {
    return static_cast<std::uint8_t>((255 - ink) * (255 - black) / 255);
}

struct ColourKind {
    const char* name;
    std::uint16_t photometric;
    std::uint16_t colours;
    std::optional<std::uint16_t> alpha;  // the extra sample's kind
};

constexpr std::uint32_t LAYOUT_WIDTH = 21, LAYOUT_HEIGHT = 19;

// Sample c of pixel (x, y), different everywhere; alpha runs through 0, 1 and 255 among others.
std::uint32_t layout_sample(std::uint32_t x, std::uint32_t y, std::uint32_t c, std::uint16_t bits, bool is_alpha) {
    const std::uint32_t i = y * LAYOUT_WIDTH + x;
    if (is_alpha) {
        const std::uint8_t levels[] = {0, 1, 255, 128, 37, 254, 200, 2, 99};
        const std::uint8_t a = levels[i % std::size(levels)];
        return bits == 8 || a == 255 ? a * (bits == 8 ? 1u : 257u) : a * 257u + i % 100;
    }
    const std::uint32_t v = x * 2909 + y * 7121 + c * 10103 + i * i * 13;
    return bits == 8 ? v & 0xFF : v & 0xFFFF;
}

// The samples of the layout picture, interleaved, and the pixels a reader must give for them.
std::pair<Bytes, std::vector<Rgba>> layout_picture(const ColourKind& kind, std::uint16_t bits) {
    const std::uint16_t samples = kind.colours + (kind.alpha ? 1 : 0);
    Bytes data;
    std::vector<Rgba> pixels;
    for (std::uint32_t y = 0; y < LAYOUT_HEIGHT; ++y)
        for (std::uint32_t x = 0; x < LAYOUT_WIDTH; ++x) {
            std::uint8_t s[5]{};
            for (std::uint16_t c = 0; c < samples; ++c) {
                const std::uint32_t v = layout_sample(x, y, c, bits, c == kind.colours);
                if (bits == 8) {
                    data.push_back(static_cast<std::uint8_t>(v));
                } else {
                    const auto v16 = static_cast<std::uint16_t>(v);
                    std::uint8_t raw[2];
                    std::memcpy(raw, &v16, 2);
                    data.insert(data.end(), raw, raw + 2);
                }
                s[c] = to_8bit(v, bits);
            }
            const std::uint8_t a = kind.alpha ? s[kind.colours] : 255;
            const bool associated = kind.alpha == EXTRASAMPLE_ASSOCALPHA;
            Rgba p{};
            if (kind.colours == 1) {
                p = {s[0], s[0], s[0], a};
            } else if (kind.colours == 3) {
                p = {s[0], s[1], s[2], a};
            } else {
                p = {light_of(s[0], s[3]), light_of(s[1], s[3]), light_of(s[2], s[3]), a};
            }
            if (associated)
                for (int c = 0; c < 3; ++c) p[c] = straight(p[c], a);
            pixels.push_back(p);
        }
    return {data, pixels};
}

// Contiguous or planar, 8 or 16 bits, strips or tiles, plain or compressed: every colour kind reads
// to the pixels its samples stand for, alpha kept as stored (or divided out when associated).
TEST(TiffDecoder, EveryLayoutOfStoredSamplesReadsExactly) {
    const ColourKind kinds[] = {
        {"RGB", PHOTOMETRIC_RGB, 3, std::nullopt},
        {"RGBA unassociated", PHOTOMETRIC_RGB, 3, EXTRASAMPLE_UNASSALPHA},
        {"RGBA associated", PHOTOMETRIC_RGB, 3, EXTRASAMPLE_ASSOCALPHA},
        {"grey + alpha", PHOTOMETRIC_MINISBLACK, 1, EXTRASAMPLE_UNASSALPHA},
        {"CMYK", PHOTOMETRIC_SEPARATED, 4, std::nullopt},
        {"CMYK + alpha", PHOTOMETRIC_SEPARATED, 4, EXTRASAMPLE_UNASSALPHA},
    };
    for (const bool planar : {false, true})
        for (const std::uint16_t bits : {8, 16})
            for (const ColourKind& kind : kinds)
                for (const std::uint32_t tile : {0u, 16u})
                    for (const std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE}) {
                        SCOPED_TRACE(testing::Message() << (planar ? "planar " : "contiguous ") << bits << "-bit "
                                                        << kind.name << (tile ? " in tiles" : " in strips")
                                                        << (compression == COMPRESSION_NONE ? "" : ", deflated"));
                        const auto [data, want] = layout_picture(kind, bits);
                        TiffSpec spec{LAYOUT_WIDTH, LAYOUT_HEIGHT, static_cast<std::uint16_t>(kind.colours + (kind.alpha ? 1 : 0)),
                                      bits, kind.photometric, {}, ORIENTATION_TOPLEFT, data};
                        if (kind.alpha) spec.extra = {*kind.alpha};
                        spec.tile = tile;
                        spec.compression = compression;
                        spec.planar = planar;
                        spec.rows_per_strip = 5;
                        const auto decoded = test_support::decode_with_header(write_tiff(spec), tiff_read_header, tiff_decode);
                        ASSERT_TRUE(decoded.has_value());
                        EXPECT_EQ(decoded->header.has_alpha, kind.alpha.has_value());
                        const std::vector<Rgba> got = pixels_of(decoded->image);
                        for (std::size_t i = 0; i < want.size(); ++i)
                            ASSERT_EQ(got[i], want[i]) << "pixel " << i % LAYOUT_WIDTH << "," << i / LAYOUT_WIDTH;
                    }
}

// Planar floating-point samples read as contiguous ones do: clamped to 0..1, scaled and rounded.
TEST(TiffDecoder, PlanarFloatingPointSamplesReadLikeContiguousOnes) {
    for (const std::uint16_t bits : {32, 64})
        for (const std::uint32_t tile : {0u, 16u}) {
            SCOPED_TRACE(testing::Message() << bits << "-bit" << (tile ? " in tiles" : " in strips"));
            Bytes data;
            std::vector<Rgba> want;
            for (std::uint32_t i = 0; i < LAYOUT_WIDTH * LAYOUT_HEIGHT; ++i) {
                Rgba p{};
                for (std::uint32_t c = 0; c < 4; ++c) {
                    const double v = static_cast<double>((i * 7 + c * 5) % 23) / 20.0 - 0.05;  // -0.05 .. 1.05
                    double stored = v;
                    if (bits == 32) {
                        const auto f = static_cast<float>(v);
                        stored = f;
                        const Bytes raw = samples_of<float>({f});
                        data.insert(data.end(), raw.begin(), raw.end());
                    } else {
                        const Bytes raw = samples_of<double>({v});
                        data.insert(data.end(), raw.begin(), raw.end());
                    }
                    p[c] = stored <= 0.0 ? 0 : stored >= 1.0 ? 255 : static_cast<std::uint8_t>(std::lround(stored * 255.0));
                }
                want.push_back(p);
            }
            TiffSpec spec{LAYOUT_WIDTH, LAYOUT_HEIGHT, 4, bits, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA},
                          ORIENTATION_TOPLEFT, data, SAMPLEFORMAT_IEEEFP, tile};
            spec.planar = true;
            spec.rows_per_strip = 4;
            const auto decoded = test_support::decode_with_header(write_tiff(spec), tiff_read_header, tiff_decode);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_TRUE(decoded->header.has_alpha);
            EXPECT_EQ(pixels_of(decoded->image), want);
        }
}

// Where libtiff's RGBA reader reads exactly (CMYK without alpha, planar RGB), the pixels are its own.
TEST(TiffDecoder, CmykAndPlanarRgbWithoutAlphaReadAsLibtiffsRgbaReaderReadsThem) {
    const std::uint32_t width = 256, height = 256;  // pixel (x, y): every ink x against every black y
    Bytes cmyk;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            cmyk.insert(cmyk.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(255 - x),
                                     static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y)});
    Bytes rgb16;
    for (std::uint32_t i = 0; i < width * height * 3; ++i) {
        const auto v = static_cast<std::uint16_t>(i * 40503u);
        std::uint8_t raw[2];
        std::memcpy(raw, &v, 2);
        rgb16.insert(rgb16.end(), raw, raw + 2);
    }
    struct Case {
        const char* name;
        TiffSpec spec;
    };
    std::vector<Case> cases;
    for (const bool planar : {false, true}) {
        TiffSpec ink{width, height, 4, 8, PHOTOMETRIC_SEPARATED, {}, ORIENTATION_TOPLEFT, cmyk};
        ink.planar = planar;
        ink.rows_per_strip = 16;
        cases.push_back({planar ? "planar CMYK" : "CMYK", ink});
    }
    TiffSpec light{width, height, 3, 16, PHOTOMETRIC_RGB, {}, ORIENTATION_TOPLEFT, rgb16};
    light.planar = true;
    cases.push_back({"planar 16-bit RGB", light});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = write_tiff(c.spec);
        const auto decoded = decode_bytes(file, tiff_decode);
        ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
        // libtiff's own reading, as a reference.
        TiffMemoryFile memory{file, 0};
        TiffErrors errors;
        const TiffOpenOptionsPtr options = tiff_open_options(errors);
        const TiffPtr tif = open_memory_tiff(memory, "r", options.get());
        ASSERT_NE(tif, nullptr);
        std::vector<std::uint32_t> raster(std::size_t{width} * height);
        ASSERT_EQ(TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1), 1);
        for (std::uint32_t i = 0; i < width * height; ++i) {
            const Rgba want{static_cast<std::uint8_t>(TIFFGetR(raster[i])), static_cast<std::uint8_t>(TIFFGetG(raster[i])),
                            static_cast<std::uint8_t>(TIFFGetB(raster[i])), static_cast<std::uint8_t>(TIFFGetA(raster[i]))};
            ASSERT_EQ(pixel_at(decoded->image, i % width, i / width), want) << i % width << "," << i / width;
        }
    }
}

// ---- directories cut short -----------------------------------------------------------------

// Where the values of a tag of the first directory lie, in a little-endian file written by libtiff
// (the tag's values out of line).
std::size_t tag_data_offset(const Bytes& file, std::uint16_t tag) {
    const auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | file.at(at + static_cast<std::size_t>(i));
        return v;
    };
    const std::size_t directory = le(4, 4);
    for (std::size_t i = 0, count = le(directory, 2); i < count; ++i) {
        const std::size_t entry = directory + 2 + i * 12;
        if (le(entry, 2) == tag) return le(entry + 8, 4);
    }
    ADD_FAILURE() << "no tag " << tag;
    return 0;
}

// Channel c of colour map entry i, as 8 bits.
std::uint8_t palette_colour(std::uint32_t i, std::uint32_t c) { return static_cast<std::uint8_t>(i * (c + 3) * 41); }

// An 8-bit palette picture whose colour map holds a different colour for every index.
TiffSpec palette_spec() {
    TiffSpec spec{8, 4, 1, 8, PHOTOMETRIC_PALETTE, {}, ORIENTATION_TOPLEFT, {}};
    for (std::uint8_t i = 0; i < 32; ++i) spec.data.push_back(static_cast<std::uint8_t>(i * 8));
    for (std::uint32_t c = 0; c < 3; ++c)
        for (std::uint32_t i = 0; i < 256; ++i) put_le16(spec.colour_map, palette_colour(i, c) * 257u);
    return spec;
}

// A directory whose values run past the end of the file is damage, not a picture without them: a
// palette picture cut inside its colour map is not read as grey.
TEST(TiffDecoder, DirectoryCutInsideAColourMapIsDamage) {
    const Bytes file = write_tiff(palette_spec());
    const auto whole = decode_bytes(file, tiff_decode);
    ASSERT_TRUE(whole.has_value()) << user_message(whole.error());
    EXPECT_EQ(pixel_at(whole->image, 1, 0), (Rgba{palette_colour(8, 0), palette_colour(8, 1), palette_colour(8, 2), 255}));
    const std::size_t map = tag_data_offset(file, TIFFTAG_COLORMAP);
    ASSERT_LT(map + 1536, file.size() + 1);
    testing::internal::CaptureStderr();
    for (const std::size_t cut : {map + 1, map + 700, map + 1535}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(test_support::refusal(TIFF_DECODER, prefix(file, cut)), MSG_IMAGE_DAMAGED);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A file cut at any length, in any layout, never decodes: planar, tiled, palette and CMYK files too.
TEST(TiffDecoder, CutFilesOfEveryLayoutAreRefused) {
    const auto [rgba, unused] = layout_picture({"RGBA", PHOTOMETRIC_RGB, 3, EXTRASAMPLE_UNASSALPHA}, 8);
    const auto [cmyk, unused_too] = layout_picture({"CMYK", PHOTOMETRIC_SEPARATED, 4, EXTRASAMPLE_UNASSALPHA}, 16);
    TiffSpec planar{LAYOUT_WIDTH, LAYOUT_HEIGHT, 4, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}, ORIENTATION_TOPLEFT, rgba};
    planar.planar = true;
    planar.rows_per_strip = 7;
    TiffSpec tiled = planar;
    tiled.tile = 16;
    tiled.compression = COMPRESSION_LZW;
    TiffSpec ink{LAYOUT_WIDTH, LAYOUT_HEIGHT, 5, 16, PHOTOMETRIC_SEPARATED, {EXTRASAMPLE_UNASSALPHA}, ORIENTATION_TOPLEFT, cmyk};
    const std::pair<const char*, TiffSpec> cases[] = {
        {"planar strips", planar}, {"planar tiles", tiled}, {"palette", palette_spec()}, {"CMYK + alpha", ink}};
    for (const auto& [name, spec] : cases) {
        SCOPED_TRACE(name);
        test_support::expect_cut_files_refused(TIFF_DECODER, write_tiff(spec), "a.tif");
    }
}

// ---- files that claim more than they hold --------------------------------------------------

// What a hand-built TIFF claims and what it holds: its directory, then `data` bytes that every strip
// or tile points at, whatever byte count the directory gives them.
struct ClaimSpec {
    std::uint32_t width = 16, height = 16;
    std::uint16_t samples = 3, bits = 8, sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint32_t tile = 0;     // one square tile of this side; 0 for strips
    bool planar = false;        // one strip a sample
    std::uint64_t claimed = 0;  // the byte count of each strip or tile
    std::size_t data = 16;      // bytes present
};

// A little-endian TIFF of that claim: the directory's entries of one value each, then the values of
// BitsPerSample and of the strip offsets and counts out of line where there are several, then the data.
Bytes claiming_tiff(const ClaimSpec& c) {
    constexpr std::uint16_t SHORT = 3, LONG = 4;
    const std::uint32_t striles = c.planar ? c.samples : 1;
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    std::vector<Entry> entries = {{256, LONG, 1, c.width}, {257, LONG, 1, c.height}, {258, SHORT, c.samples, c.bits},
                                  {259, SHORT, 1, c.compression}, {262, SHORT, 1, c.samples >= 3 ? 2u : 1u},
                                  {277, SHORT, 1, c.samples}, {284, SHORT, 1, c.planar ? 2u : 1u},
                                  {339, SHORT, 1, c.sample_format}};
    const std::uint16_t offsets = c.tile ? 324 : 273, counts = c.tile ? 325 : 279;
    entries.push_back({offsets, LONG, striles, 0});
    entries.push_back({counts, LONG, striles, static_cast<std::uint32_t>(c.claimed)});
    if (c.tile) {
        entries.push_back({322, LONG, 1, c.tile});
        entries.push_back({323, LONG, 1, c.tile});
    } else {
        entries.push_back({278, LONG, 1, c.height});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // Out of line, after the directory: the bits of each sample, the strile offsets and counts.
    const auto directory_end = static_cast<std::uint32_t>(8 + 2 + entries.size() * 12 + 4);
    const std::uint32_t arrays = striles > 1 ? striles : 0;
    const std::uint32_t bits_at = directory_end, offsets_at = bits_at + (c.samples > 1 ? 2u * c.samples : 0u),
                        counts_at = offsets_at + 4 * arrays, data_at = counts_at + 4 * arrays;
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    put_le16(out, static_cast<std::uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        put_le16(out, e.tag);
        put_le16(out, e.type);
        put_le32(out, e.count);
        if (e.tag == 258 && e.count > 1) put_le32(out, bits_at);
        else if (e.tag == offsets) put_le32(out, striles > 1 ? offsets_at : data_at);
        else if (e.tag == counts && striles > 1) put_le32(out, counts_at);
        else put_le32(out, e.value);
    }
    put_le32(out, 0);
    if (c.samples > 1)
        for (std::uint16_t i = 0; i < c.samples; ++i) put_le16(out, c.bits);
    if (striles > 1) {
        for (std::uint32_t i = 0; i < striles; ++i) put_le32(out, data_at);
        for (std::uint32_t i = 0; i < striles; ++i) put_le32(out, static_cast<std::uint32_t>(c.claimed));
    }
    out.resize(out.size() + c.data, 0x55);
    return out;
}

// Small files whose tags claim gigabytes fail at once, as damaged when the data cannot be there and
// as over the memory limit when one tile or scanline would be larger than any decoded image may
// be, and never take memory of the size they claim: each decode runs in a child whose address space
// holds 16 MiB beyond what the process maps already.
TEST(TiffDecoderDeathTest, FilesThatClaimGigabytesFailAtOnceWithinTheirPicturesMemory) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer needs more address space than the test allows";
#endif
    const std::string memory_limit = std::string(MSG_PROCESSING_FAILED_DETAIL_PREFIX) + std::string(MEMORY_LIMIT_EXCEEDED);
    struct Case {
        const char* name;
        ClaimSpec spec;
        std::string message;
    };
    const auto tile = [](std::uint32_t side, std::uint16_t compression) {
        ClaimSpec c;
        c.tile = side;
        c.compression = compression;
        c.claimed = 16;
        return c;
    };
    ClaimSpec doubles{8000, 8000, 3, 64, SAMPLEFORMAT_IEEEFP};
    doubles.claimed = std::uint64_t{8000} * 8000 * 24;
    ClaimSpec short_doubles = doubles;
    short_doubles.claimed = 16;  // inside the file, but not the image's bytes
    ClaimSpec planar_doubles = doubles;
    planar_doubles.planar = true;
    planar_doubles.claimed /= 3;
    ClaimSpec short_planar_doubles = planar_doubles;
    short_planar_doubles.claimed = 16;
    ClaimSpec wide_tile{11000, 11000, 4, 16};
    wide_tile.tile = 11008;  // the image rounded up to the tile grid; 969 MB a tile
    wide_tile.compression = COMPRESSION_ADOBE_DEFLATE;
    wide_tile.claimed = 16;
    ClaimSpec wide_line{20'000'000, 1, 4, 64, SAMPLEFORMAT_IEEEFP};  // 640 MB a scanline
    wide_line.compression = COMPRESSION_ADOBE_DEFLATE;
    wide_line.claimed = 16;
    const Case cases[] = {
        {"a 65536 x 65536 tile, data missing", tile(65536, COMPRESSION_NONE), std::string(MSG_IMAGE_DAMAGED)},
        {"a 65536 x 65536 tile, deflated", tile(65536, COMPRESSION_ADOBE_DEFLATE), std::string(MSG_IMAGE_DAMAGED)},
        {"a 16384 x 16384 tile, deflated", tile(16384, COMPRESSION_ADOBE_DEFLATE), std::string(MSG_IMAGE_DAMAGED)},
        {"64-bit samples, data missing", doubles, std::string(MSG_IMAGE_DAMAGED)},
        {"64-bit samples, a strip short of them", short_doubles, std::string(MSG_IMAGE_DAMAGED)},
        {"planar 64-bit samples, data missing", planar_doubles, std::string(MSG_IMAGE_DAMAGED)},
        {"planar 64-bit samples, strips short of them", short_planar_doubles, std::string(MSG_IMAGE_DAMAGED)},
        {"a tile over the allocation cap", wide_tile, memory_limit},
        {"a scanline over the allocation cap", wide_line, memory_limit},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = claiming_tiff(c.spec);
        EXPECT_LT(file.size(), 400u);
        EXPECT_EXIT(
            {
                std::ifstream statm("/proc/self/statm");
                std::uint64_t pages = 0;
                if (!(statm >> pages)) std::_Exit(3);
                rlimit tight{};
                if (::getrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(4);
                tight.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (16u << 20);
                if (::setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(5);
                const auto decoded = decode_bytes(file, tiff_decode);
                const std::string message = decoded ? "decoded" : user_message(decoded.error());
                if (!decoded) std::fprintf(stderr, "%s\n", decoded.error().detail.c_str());
                std::fprintf(stderr, "%s\n", message.c_str());
                std::_Exit(message == c.message ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

}  // namespace
