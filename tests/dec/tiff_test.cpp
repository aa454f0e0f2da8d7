#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tiffio.h>

#include "dec/tiff.h"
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
    std::uint32_t tile = 0;  // square tiles of this side; 0 for one strip
    std::uint16_t compression = COMPRESSION_NONE;
};

// A TIFF written by libtiff: one strip, or square tiles.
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
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, spec.compression);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, spec.sample_format);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, spec.orientation);
    if (!spec.extra.empty())
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(spec.extra.size()), spec.extra.data());
    const std::size_t pixel_bytes = std::size_t{spec.samples} * spec.bits / 8;
    const std::size_t stride = std::size_t{spec.width} * pixel_bytes;
    Bytes data = spec.data;
    if (spec.tile == 0) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.height);
        for (std::uint32_t y = 0; y < spec.height; ++y)
            EXPECT_EQ(TIFFWriteScanline(tif, data.data() + y * stride, y, 0), 1);
    } else {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, spec.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, spec.tile);
        Bytes tile(spec.tile * spec.tile * pixel_bytes);
        for (std::uint32_t ty = 0; ty < spec.height; ty += spec.tile)
            for (std::uint32_t tx = 0; tx < spec.width; tx += spec.tile) {
                std::fill(tile.begin(), tile.end(), 0);
                for (std::uint32_t y = ty; y < std::min(spec.height, ty + spec.tile); ++y)
                    std::copy_n(data.data() + y * stride + tx * pixel_bytes,
                                std::min(spec.tile, spec.width - tx) * pixel_bytes,
                                tile.data() + (y - ty) * spec.tile * pixel_bytes);
                EXPECT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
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

}  // namespace
