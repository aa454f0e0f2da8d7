#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <spng.h>
#include <zlib.h>

#include "dec/reader.h"
#include "image/load.h"
#include "image/messages.h"
#include "support.h"

namespace {

using test_support::TempDir;
using test_support::write_file;
using Rgb = std::array<std::uint8_t, 3>;

constexpr std::string_view DETAIL = "处理失败：";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// ---- JPEG fixtures ----------------------------------------------------------------------------

struct JpegSpec {
    std::uint32_t width = 0, height = 0;
    int components = 3;
    J_COLOR_SPACE input_space = JCS_RGB;
    std::optional<J_COLOR_SPACE> jpeg_space;  // default: the library's choice
    bool adobe_marker = true;                 // only matters for CMYK / YCCK
    std::vector<Bytes> app1_segments;
    Bytes samples;  // width x height x components
};

Bytes encode_jpeg(const JpegSpec& spec) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = spec.width;
    cinfo.image_height = spec.height;
    cinfo.input_components = spec.components;
    cinfo.in_color_space = spec.input_space;
    jpeg_set_defaults(&cinfo);
    if (spec.jpeg_space) jpeg_set_colorspace(&cinfo, *spec.jpeg_space);
    cinfo.write_Adobe_marker = spec.adobe_marker && spec.components == 4;
    jpeg_set_quality(&cinfo, 100, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    for (const auto& segment : spec.app1_segments)
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, segment.data(), static_cast<unsigned>(segment.size()));
    const std::size_t stride = std::size_t{spec.width} * static_cast<std::size_t>(spec.components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(spec.samples.data()) + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// An APP1 payload "Exif\0\0" + a little-endian TIFF block whose IFD0 holds the orientation.
Bytes exif_app1(std::uint16_t orientation) {
    return {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,  // header, IFD0 at 8
            1, 0,                                                  // one entry
            0x12, 0x01, 3, 0, 1, 0, 0, 0,                          // tag 274, SHORT, count 1
            static_cast<std::uint8_t>(orientation), static_cast<std::uint8_t>(orientation >> 8), 0, 0,
            0, 0, 0, 0};
}

constexpr Rgb RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255};

// 40 x 30, blue, with a red 8x8 block at the top-left and a green one at the top-right corner.
JpegSpec marked_jpeg(std::vector<Bytes> app1_segments) {
    JpegSpec spec;
    spec.width = 40;
    spec.height = 30;
    spec.app1_segments = std::move(app1_segments);
    for (std::uint32_t y = 0; y < spec.height; ++y)
        for (std::uint32_t x = 0; x < spec.width; ++x) {
            const Rgb c = y < 8 && x < 8 ? RED : y < 8 && x >= 32 ? GREEN : BLUE;
            spec.samples.insert(spec.samples.end(), c.begin(), c.end());
        }
    return spec;
}

Bytes uniform_samples(std::uint32_t width, std::uint32_t height, std::initializer_list<std::uint8_t> pixel) {
    Bytes out;
    for (std::uint32_t i = 0; i < width * height; ++i) out.insert(out.end(), pixel);
    return out;
}

Rgb rgb_at(const Rgba8Image& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

::testing::AssertionResult near(Rgb got, Rgb want, int tolerance = 4) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > tolerance)
            return ::testing::AssertionFailure() << "got (" << +got[0] << "," << +got[1] << "," << +got[2]
                                                 << ") want (" << +want[0] << "," << +want[1] << "," << +want[2]
                                                 << ")";
    return ::testing::AssertionSuccess();
}

// ---- PNG fixtures -----------------------------------------------------------------------------

struct PngSpec {
    std::uint32_t width = 0, height = 0;
    std::uint8_t color_type = 0, bit_depth = 8;
    Bytes samples;  // rows in PNG order, no filter bytes
    std::vector<spng_plte_entry> palette;
    std::optional<spng_trns> trns;
    Bytes exif;
};

Bytes encode_png(const PngSpec& spec) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{spec.width, spec.height, spec.bit_depth, spec.color_type, 0, 0, 0};
    EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    if (!spec.palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(spec.palette.size());
        std::copy(spec.palette.begin(), spec.palette.end(), plte.entries);
        EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
    }
    if (spec.trns) {
        spng_trns trns = *spec.trns;
        EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
    }
    if (!spec.exif.empty()) {
        spng_exif exif{spec.exif.size(), reinterpret_cast<char*>(const_cast<std::uint8_t*>(spec.exif.data()))};
        EXPECT_EQ(spng_set_exif(ctx, &exif), 0);
    }
    EXPECT_EQ(spng_encode_image(ctx, spec.samples.data(), spec.samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    std::size_t size = 0;
    int error = 0;
    auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    spng_ctx_free(ctx);
    return out;
}

void append_chunk(Bytes& png, const char* type, const Bytes& data) {
    const auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    put32(static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

// A PNG whose IHDR claims this size, followed by a short IDAT of garbage: only its header is sound.
Bytes crafted_png(std::uint32_t width, std::uint32_t height) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> shift));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
    append_chunk(png, "IHDR", ihdr);
    append_chunk(png, "IDAT", {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF});
    append_chunk(png, "IEND", {});
    return png;
}

// ---- GIF fixture ------------------------------------------------------------------------------

Bytes encode_gif(int frames) {
    TempDir dir;
    const auto path = dir / "frames.gif";
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    EXPECT_NE(gif, nullptr);
    const GifColorType colors[2] = {{0, 0, 0}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(2, colors);
    EXPECT_EQ(EGifPutScreenDesc(gif, 4, 4, 1, 0, map), GIF_OK);
    for (int f = 0; f < frames; ++f) {
        EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, 4, 4, false, nullptr), GIF_OK);
        GifPixelType line[4] = {0, 1, static_cast<GifPixelType>(f & 1), 1};
        for (int y = 0; y < 4; ++y) EXPECT_EQ(EGifPutLine(gif, line, 4), GIF_OK);
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(map);
    const std::string bytes = test_support::read_file(path);
    return Bytes(bytes.begin(), bytes.end());
}

// ---- orientation helpers ----------------------------------------------------------------------

// A w x h image whose pixel (x, y) holds the number y * w + x.
Rgba8Image numbered(std::uint32_t w, std::uint32_t h) {
    Rgba8Image image{w, h, Bytes(std::size_t{w} * h * 4)};
    for (std::uint32_t i = 0; i < w * h; ++i) std::memcpy(&image.pixels[std::size_t{i} * 4], &i, 4);
    return image;
}

std::vector<std::uint32_t> numbers(const Rgba8Image& image) {
    std::vector<std::uint32_t> out(std::size_t{image.width} * image.height);
    std::memcpy(out.data(), image.pixels.data(), out.size() * 4);
    return out;
}

}  // namespace

// ---- apply_orientation ------------------------------------------------------------------------

TEST(ApplyOrientation, FollowsTheExifTable) {
    // Source 3 x 2:  0 1 2
    //                3 4 5
    struct Case {
        int orientation;
        std::uint32_t width, height;
        std::vector<std::uint32_t> pixels;
    };
    const Case cases[] = {
        {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
        {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
        {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}}, {0, 3, 2, {0, 1, 2, 3, 4, 5}},
        {9, 3, 2, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const Rgba8Image out = apply_orientation(numbered(3, 2), c.orientation);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(numbers(out), c.pixels);
    }
}

TEST(ApplyOrientation, MirrorsAndHalfTurnKeepTheBufferAndQuarterTurnsCrossTileEdges) {
    for (int orientation : {1, 2, 3, 4, 0}) {
        SCOPED_TRACE(orientation);
        Rgba8Image image = numbered(5, 3);
        const std::uint8_t* buffer = image.pixels.data();
        const Rgba8Image out = apply_orientation(std::move(image), orientation);
        EXPECT_EQ(out.pixels.data(), buffer);
    }
    // 130 x 67 spans several 64-pixel tiles with ragged edges both ways.
    const std::uint32_t w = 130, h = 67;
    const Rgba8Image source = numbered(w, h);
    const auto at = [&](std::uint32_t x, std::uint32_t y) { return y * w + x; };
    for (int orientation : {5, 6, 7, 8}) {
        SCOPED_TRACE(orientation);
        const Rgba8Image out = apply_orientation(source, orientation);
        ASSERT_EQ(out.width, h);
        ASSERT_EQ(out.height, w);
        const auto got = numbers(out);
        for (std::uint32_t y = 0; y < out.height; ++y)
            for (std::uint32_t x = 0; x < out.width; ++x) {
                const std::uint32_t want = orientation == 5   ? at(y, x)
                                           : orientation == 6 ? at(y, h - 1 - x)
                                           : orientation == 7 ? at(w - 1 - y, h - 1 - x)
                                                              : at(w - 1 - y, x);
                ASSERT_EQ(got[std::size_t{y} * out.width + x], want) << x << "," << y;
            }
    }
}

// ---- JPEG loading and probing ------------------------------------------------------------------

TEST(LoadJpeg, AppliesEveryExifOrientation) {
    enum Corner { TL, TR, BL, BR };
    struct Case {
        int orientation;
        bool swapped;
        Corner red, green;  // where the stored top-left and top-right blocks are displayed
    };
    const Case cases[] = {
        {1, false, TL, TR}, {2, false, TR, TL}, {3, false, BR, BL}, {4, false, BL, BR},
        {5, true, TL, BL},  {6, true, TR, BR},  {7, true, BR, TR},  {8, true, BL, TL},
        {0, false, TL, TR}, {9, false, TL, TR},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const auto path = dir / ("oriented" + std::to_string(c.orientation) + ".jpg");
        write_file(path, encode_jpeg(marked_jpeg({exif_app1(static_cast<std::uint16_t>(c.orientation))})));

        const auto loaded = load_image(path);
        ASSERT_TRUE(loaded) << loaded.error();
        const std::uint32_t w = c.swapped ? 30 : 40, h = c.swapped ? 40 : 30;
        EXPECT_EQ(loaded->image.width, w);
        EXPECT_EQ(loaded->image.height, h);
        EXPECT_EQ(loaded->image.pixels.size(), std::size_t{w} * h * 4);
        EXPECT_EQ(loaded->source_width, 40u);
        EXPECT_EQ(loaded->source_height, 30u);
        EXPECT_EQ(loaded->format, "jpeg");
        EXPECT_EQ(loaded->frames, 1u);
        EXPECT_FALSE(loaded->has_alpha);
        const auto sample = [&](Corner corner) {
            return rgb_at(loaded->image, corner == TL || corner == BL ? 3 : w - 4,
                          corner == TL || corner == TR ? 3 : h - 4);
        };
        EXPECT_TRUE(near(sample(c.red), RED));
        EXPECT_TRUE(near(sample(c.green), GREEN));
        EXPECT_EQ(loaded->image.pixels[3], 255);

        const auto probed = probe_image(path);
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->width, w);
        EXPECT_EQ(probed->height, h);
        EXPECT_EQ(probed->format, "jpeg");
        EXPECT_FALSE(probed->has_alpha);
        EXPECT_EQ(probed->file_size, std::filesystem::file_size(path));
    }
}

TEST(LoadJpeg, ExifIsTakenFromTheFirstExifSegmentAndBadExifIsIgnored) {
    const Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', 0, 'x'};
    Bytes garbage = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
    struct Case {
        const char* name;
        std::vector<Bytes> segments;
        std::uint32_t width;
    };
    const Case cases[] = {
        {"XMP before EXIF", {xmp, exif_app1(6)}, 30},
        {"first EXIF wins", {exif_app1(8), exif_app1(1)}, 30},
        {"unreadable EXIF", {garbage}, 40},
        {"no EXIF", {}, 40},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "photo.jpg";
        write_file(path, encode_jpeg(marked_jpeg(c.segments)));
        const auto loaded = load_image(path);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->image.width, c.width);
        const auto probed = probe_image(path);
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->width, c.width);
    }
}

TEST(LoadJpeg, GreyCmykAndYcckBecomeRgb) {
    struct Case {
        const char* name;
        JpegSpec spec;
        Rgb want;
    };
    const auto spec = [](int components, J_COLOR_SPACE in, std::optional<J_COLOR_SPACE> out, bool adobe,
                         std::initializer_list<std::uint8_t> pixel) {
        JpegSpec s{16, 16, components, in, out, adobe, {}, uniform_samples(16, 16, pixel)};
        return s;
    };
    const Case cases[] = {
        {"grey", spec(1, JCS_GRAYSCALE, std::nullopt, false, {90}), {90, 90, 90}},
        {"YCbCr", spec(3, JCS_RGB, std::nullopt, false, {200, 100, 50}), {200, 100, 50}},
        {"RGB stored as RGB", spec(3, JCS_RGB, JCS_RGB, false, {200, 100, 50}), {200, 100, 50}},
        // Adobe files store inverted inks: 255 - C, 255 - M, 255 - Y, 255 - K.
        {"CMYK with Adobe marker", spec(4, JCS_CMYK, JCS_CMYK, true, {255, 0, 0, 255}), {255, 0, 0}},
        {"CMYK without Adobe marker", spec(4, JCS_CMYK, JCS_CMYK, false, {0, 255, 255, 0}), {255, 0, 0}},
        {"YCCK", spec(4, JCS_CMYK, JCS_YCCK, true, {255, 255, 0, 128}), {128, 128, 0}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "colour.jpeg";
        write_file(path, encode_jpeg(c.spec));
        const auto loaded = load_image(path);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_FALSE(loaded->has_alpha);
        EXPECT_TRUE(near(rgb_at(loaded->image, 5, 5), c.want));
        EXPECT_EQ(loaded->image.pixels[5 * 4 + 3], 255);
    }
}

// ---- PNG loading and probing -------------------------------------------------------------------

TEST(LoadPng, EveryColourTypeBecomesRgbaWithItsAlphaFlag) {
    spng_trns palette_trns{};
    palette_trns.n_type3_entries = 1;
    palette_trns.type3_alpha[0] = 128;
    spng_trns grey_trns{};
    grey_trns.gray = 10;
    const std::vector<spng_plte_entry> palette = {{255, 0, 0, 0}, {0, 255, 0, 0}};
    struct Case {
        const char* name;
        PngSpec spec;
        Bytes want;  // the two RGBA pixels
        bool has_alpha;
    };
    const Case cases[] = {
        {"grey", {2, 1, 0, 8, {10, 200}, {}, {}, {}}, {10, 10, 10, 255, 200, 200, 200, 255}, false},
        {"grey with tRNS", {2, 1, 0, 8, {10, 200}, {}, grey_trns, {}}, {10, 10, 10, 0, 200, 200, 200, 255}, true},
        {"grey + alpha, opaque", {2, 1, 4, 8, {10, 255, 200, 255}, {}, {}, {}}, {10, 10, 10, 255, 200, 200, 200, 255},
         true},
        {"RGB", {2, 1, 2, 8, {1, 2, 3, 4, 5, 6}, {}, {}, {}}, {1, 2, 3, 255, 4, 5, 6, 255}, false},
        {"RGBA", {2, 1, 6, 8, {1, 2, 3, 0, 4, 5, 6, 7}, {}, {}, {}}, {1, 2, 3, 0, 4, 5, 6, 7}, true},
        {"palette with tRNS", {2, 1, 3, 8, {0, 1}, palette, palette_trns, {}}, {255, 0, 0, 128, 0, 255, 0, 255},
         true},
        {"palette", {2, 1, 3, 8, {0, 1}, palette, {}, {}}, {255, 0, 0, 255, 0, 255, 0, 255}, false},
        {"16-bit RGB", {2, 1, 2, 16, {0xAB, 0xAB, 0x12, 0x12, 0, 0, 0xFF, 0xFF, 1, 1, 0x80, 0x80}, {}, {}, {}},
         {0xAB, 0x12, 0, 255, 0xFF, 1, 0x80, 255}, false},
        {"16-bit grey + alpha", {2, 1, 4, 16, {0x40, 0x40, 0xFF, 0xFF, 0xC0, 0xC0, 0x20, 0x20}, {}, {}, {}},
         {0x40, 0x40, 0x40, 255, 0xC0, 0xC0, 0xC0, 0x20}, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "colour.png";
        write_file(path, encode_png(c.spec));
        const auto loaded = load_image(path);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->image.width, 2u);
        EXPECT_EQ(loaded->image.height, 1u);
        EXPECT_EQ(loaded->image.pixels, c.want);
        EXPECT_EQ(loaded->has_alpha, c.has_alpha);
        EXPECT_EQ(loaded->format, "png");
        const auto probed = probe_image(path);
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->has_alpha, c.has_alpha);
        EXPECT_EQ(probed->width, 2u);
        EXPECT_EQ(probed->format, "png");
    }
}

TEST(LoadPng, OrientationComesFromTheExifChunk) {
    const Bytes app1 = exif_app1(6);
    const Bytes tiff(app1.begin() + 6, app1.end());
    PngSpec spec{3, 2, 2, 8, {}, {}, {}, tiff};
    for (std::uint8_t i = 0; i < 6; ++i) spec.samples.insert(spec.samples.end(), {i, 0, 0});
    TempDir dir;
    const auto path = dir / "rotated.png";
    write_file(path, encode_png(spec));
    const auto loaded = load_image(path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->image.width, 2u);
    EXPECT_EQ(loaded->image.height, 3u);
    EXPECT_EQ(loaded->source_width, 3u);
    EXPECT_EQ(loaded->source_height, 2u);
    const Bytes reds = {loaded->image.pixels[0], loaded->image.pixels[4], loaded->image.pixels[8],
                        loaded->image.pixels[12], loaded->image.pixels[16], loaded->image.pixels[20]};
    EXPECT_EQ(reds, (Bytes{3, 0, 4, 1, 5, 2}));
    const auto probed = probe_image(path);
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ(probed->width, 2u);
    EXPECT_EQ(probed->height, 3u);
}

TEST(LoadPng, PixelLimitIsTestedFromTheHeaderBeforeAnyBuffer) {
    struct Case {
        std::uint32_t width, height;
        bool probe_passes;
    };
    const Case cases[] = {
        {16384, 16383, false},
        {16383, 16384, false},
        {16383, 16383, true},
        {1, 268'402'689, true},
        {1, 268'402'690, false},
        {0xFFFFFFF, 0xFFFFFFF, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto path = dir / "big.png";
        write_file(path, crafted_png(c.width, c.height));
        const auto probed = probe_image(path);
        const auto loaded = load_image(path);
        ASSERT_FALSE(loaded);
        if (c.probe_passes) {
            ASSERT_TRUE(probed) << probed.error();
            EXPECT_EQ(probed->width, c.width);
            EXPECT_EQ(probed->height, c.height);
            EXPECT_EQ(probed->has_alpha, true);
            // Past the pixel test the decoded buffer still has to fit under the allocation cap.
            EXPECT_EQ(loaded.error(), "处理失败：Memory limit exceeded");
        } else {
            ASSERT_FALSE(probed);
            EXPECT_EQ(probed.error(), MSG_IMAGE_TOO_LARGE);
            EXPECT_EQ(loaded.error(), MSG_IMAGE_TOO_LARGE);
        }
    }
}

TEST(LoadPng, ZeroWidthAndDamagedDataAreRejected) {
    TempDir dir;
    const auto zero = dir / "zero.png";
    write_file(zero, crafted_png(0, 10));
    const auto probed = probe_image(zero);
    ASSERT_FALSE(probed);
    EXPECT_TRUE(probed.error() == MSG_UNREADABLE_IMAGE || probed.error() == MSG_IMAGE_DAMAGED) << probed.error();

    // A sound header over damaged image data probes fine (no pixels are decoded) but fails to load.
    const auto damaged = dir / "damaged.png";
    write_file(damaged, crafted_png(4, 4));
    const auto info = probe_image(damaged);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->width, 4u);
    const auto loaded = load_image(damaged);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().empty());
}

TEST(LoadJpeg, OversizedHeaderFailsAtProbing) {
    Bytes jpeg = encode_jpeg({16, 16, 3, JCS_RGB, std::nullopt, false, {}, uniform_samples(16, 16, {1, 2, 3})});
    // Patch the SOF0 frame size to 20000 x 20000.
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = jpeg[i + 7] = 20000 >> 8;
            jpeg[i + 6] = jpeg[i + 8] = 20000 & 0xFF;
            break;
        }
    TempDir dir;
    const auto path = dir / "huge.jpg";
    write_file(path, jpeg);
    const auto probed = probe_image(path);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), MSG_IMAGE_TOO_LARGE);
    const auto loaded = load_image(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), MSG_IMAGE_TOO_LARGE);
}

// ---- routes, errors and names -----------------------------------------------------------------

TEST(ImageRoutes, FailuresAreWordedForTheUser) {
    TempDir dir;
    const Bytes jpeg = encode_jpeg({8, 8, 3, JCS_RGB, std::nullopt, false, {}, uniform_samples(8, 8, {1, 2, 3})});
    const Bytes png = encode_png({1, 1, 2, 8, {1, 2, 3}, {}, {}, {}});
    write_file(dir / "photo.png", jpeg);
    write_file(dir / "photo.jpg", png);
    write_file(dir / "empty.jpg", std::string());
    write_file(dir / "image.avif", Bytes{0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'});
    const Bytes gif = encode_gif(2);
    write_file(dir / "anim.gif", Bytes(gif.begin(), gif.begin() + 10));
    write_file(dir / "pic.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
    write_file(dir / "scan.tif", std::string("II*\0\x08\0\0\0", 8));
    write_file(dir / "paint.bmp", std::string("BM"));
    write_file(dir / "photo.heic", std::string("\0\0\0\x18" "ftypheic", 12));
    write_file(dir / "drawing.svg", std::string("<svg xmlns='http://www.w3.org/2000/svg' width='4'"));

    struct Case {
        const char* file;
        std::string_view message;  // exact, or the beginning when `prefix_only`
        bool prefix_only;
        const char* contains;
    };
    const Case cases[] = {
        {"photo.png", MSG_IMAGE_DAMAGED, false, ""},
        {"photo.jpg", DETAIL, true, "Jpeg"},
        {"empty.jpg", DETAIL, true, "Jpeg"},
        {"image.avif", "处理失败：The image format Avif is not supported", false, ""},
        // Cut short right after their headers' first bytes.
        {"pic.webp", MSG_IMAGE_DAMAGED, false, ""},
        {"scan.tif", MSG_IMAGE_DAMAGED, false, ""},
        {"paint.bmp", MSG_IMAGE_DAMAGED, false, ""},
        {"anim.gif", MSG_IMAGE_DAMAGED, false, ""},
        {"photo.heic", MSG_UNRECOGNIZED_FORMAT, false, ""},
        {"drawing.svg", MSG_UNREADABLE_IMAGE, false, ""},
        {"missing.jpg", MSG_FILE_NOT_FOUND, false, ""},
        {"missing.png", MSG_FILE_NOT_FOUND, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto loaded = load_image(dir / c.file);
        const auto probed = probe_image(dir / c.file);
        ASSERT_FALSE(loaded);
        ASSERT_FALSE(probed);
        for (const std::string& message : {loaded.error(), probed.error()}) {
            if (c.prefix_only) {
                EXPECT_TRUE(starts_with(message, c.message)) << message;
            } else {
                EXPECT_EQ(message, c.message);
            }
            EXPECT_NE(message.find(c.contains), std::string::npos) << message;
        }
    }
}

TEST(ImageRoutes, ContentIsGuessedOnlyWithoutAHint) {
    EXPECT_EQ(format_hint("jfif"), ReaderFormat::Jpeg);
    EXPECT_EQ(format_hint("JPG"), ReaderFormat::None);  // hints take lower-cased extensions
    EXPECT_EQ(format_hint("heic"), ReaderFormat::None);
    EXPECT_EQ(guess_format("\x89PNG\r\n\x1A\n"), ReaderFormat::Png);
    EXPECT_EQ(guess_format("\xFF\xD8\xFF\xE0"), ReaderFormat::Jpeg);
    EXPECT_EQ(guess_format("GIF89a"), ReaderFormat::Gif);
    EXPECT_EQ(guess_format(std::string_view("RIFF\0\0\0\0WEBP", 12)), ReaderFormat::WebP);
    EXPECT_EQ(guess_format(std::string_view("MM\0*", 4)), ReaderFormat::Tiff);
    EXPECT_EQ(guess_format("BM"), ReaderFormat::Bmp);
    EXPECT_EQ(guess_format(std::string_view("\0\0\0\x1C" "ftypavif", 12)), ReaderFormat::Avif);
    EXPECT_EQ(guess_format("\x89PN"), ReaderFormat::None);
    EXPECT_EQ(guess_format(""), ReaderFormat::None);

    TempDir dir;
    write_file(dir / "noext", encode_png({1, 1, 2, 8, {1, 2, 3}, {}, {}, {}}));
    write_file(dir / "blob.dat", std::string("just some text"));
    const auto sniffed = load_image(dir / "noext");
    ASSERT_TRUE(sniffed) << sniffed.error();
    EXPECT_EQ(sniffed->format, "png");
    const auto unknown = probe_image(dir / "blob.dat");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "处理失败：The image format could not be determined");

    const auto reader = open_image_reader(dir / "noext");
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->format, ReaderFormat::Png);
    EXPECT_EQ(std::ftell(reader->file.get()), 0);  // the guess leaves the stream at its start
}

TEST(ImageRoutes, ExtensionDecidesTheReportedName) {
    TempDir dir;
    const Bytes jpeg = encode_jpeg({8, 8, 3, JCS_RGB, std::nullopt, false, {}, uniform_samples(8, 8, {9, 9, 9})});
    for (const char* name : {"photo.JPG", "photo.jfif", "photo.jpe", "photo.Jpeg"}) {
        SCOPED_TRACE(name);
        write_file(dir / name, jpeg);
        const auto loaded = load_image(dir / name);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->format, "jpeg");
        const auto probed = probe_image(dir / name);
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->format, "jpeg");
    }
}

TEST(FormatNames, NormalizeAndReport) {
    const std::pair<const char*, const char*> normalized[] = {
        {"JPG", "jpeg"}, {"jpe", "jpeg"}, {"jfif", "jpeg"}, {"jpeg", "jpeg"}, {"Tiff", "tiff"}, {"tif", "tiff"},
        {"HEIC", "heif"}, {"heif", "heif"}, {"PNG", "png"}, {"webp", "webp"}, {"svg", "svg"}, {"xyz", "xyz"},
        {"", ""}, {"J\xC3\x89PG", "j\xC3\x89pg"},
    };
    for (const auto& [in, out] : normalized) EXPECT_EQ(normalize_format_name(in), out) << in;

    struct Case {
        const char* detected;
        const char* path;
        const char* reported;
    };
    const Case reported[] = {
        {"avif", "a/image.avif", "avif"}, {"avif", "image.bin", "heif"}, {"heif", "image.AVIF", "avif"},
        {"heif", "photo.heic", "heif"},   {"", "photo.jpe", "jpeg"},     {"", "scan.TIF", "tiff"},
        {"jpeg", "photo.png", "jpeg"},    {"png", "x", "png"},           {"", "README", ""},
    };
    for (const auto& c : reported) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(reported_format_name(c.detected, c.path), c.reported);
    }
}

// ---- GIF frames -------------------------------------------------------------------------------

TEST(GifFrames, CountsFramesAndStopsAtDamage) {
    const Bytes three = encode_gif(3);
    const Bytes two = encode_gif(2);
    // The first two frames of both files are identical, so the two-frame file without its trailer
    // ends exactly where the third frame's image descriptor begins.
    const std::size_t third_frame = two.size() - 1;
    ASSERT_EQ(Bytes(three.begin(), three.begin() + static_cast<std::ptrdiff_t>(third_frame)),
              Bytes(two.begin(), two.end() - 1));
    const Bytes in_third_descriptor(three.begin(), three.begin() + static_cast<std::ptrdiff_t>(third_frame + 5));

    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t frames;
    };
    const Case cases[] = {
        {"three frames", three, 3},
        {"one frame", encode_gif(1), 1},
        {"no frame", encode_gif(0), 1},
        {"cut inside the third image descriptor", in_third_descriptor, 2},
        {"not a GIF", Bytes{'G', 'I', 'F', 'x', 1, 2, 3}, 1},
        {"empty", Bytes{}, 1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "anim.gif";
        write_file(path, c.bytes);
        EXPECT_EQ(count_gif_frames(path), c.frames);
    }
    EXPECT_EQ(count_gif_frames(dir / "missing.gif"), 1u);
}

TEST(GifFrames, OnlyTheGifExtensionIsCounted) {
    TempDir dir;
    const Bytes three = encode_gif(3);
    for (const char* name : {"a.gif", "b.GIF", "c.png", "d.gif.bak", "e"}) write_file(dir / name, three);
    EXPECT_EQ(frame_count(dir / "a.gif"), 3u);
    EXPECT_EQ(frame_count(dir / "b.GIF"), 3u);
    EXPECT_EQ(frame_count(dir / "c.png"), 1u);
    EXPECT_EQ(frame_count(dir / "d.gif.bak"), 1u);
    EXPECT_EQ(frame_count(dir / "e"), 1u);
}
