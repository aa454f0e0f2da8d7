#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <spng.h>

#include "image/load.h"
#include "image/messages.h"
#include "support.h"

using namespace test_support;
using Rgb = std::array<std::uint8_t, 3>;

namespace {

constexpr std::string_view DETAIL = MSG_PROCESSING_FAILED_DETAIL_PREFIX;

// The error of a result that must have failed.
template <class T>
Error failure_of(const Result<T>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? Error{} : result.error();
}

// ---- JPEG fixtures ----------------------------------------------------------------------------

struct JpegFixture {
    std::uint32_t width = 0, height = 0;
    int components = 3;
    J_COLOR_SPACE input_space = JCS_RGB;
    std::optional<J_COLOR_SPACE> jpeg_space;  // default: the library's choice
    bool adobe_marker = true;                 // only matters for CMYK / YCCK
    std::vector<Bytes> app1_segments;
    Bytes samples;  // width x height x components
};

Bytes encode_jpeg(const JpegFixture& fixture) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = fixture.width;
    cinfo.image_height = fixture.height;
    cinfo.input_components = fixture.components;
    cinfo.in_color_space = fixture.input_space;
    jpeg_set_defaults(&cinfo);
    if (fixture.jpeg_space) jpeg_set_colorspace(&cinfo, *fixture.jpeg_space);
    cinfo.write_Adobe_marker = fixture.adobe_marker && fixture.components == 4;
    jpeg_set_quality(&cinfo, 100, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    for (const auto& segment : fixture.app1_segments)
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, segment.data(), static_cast<unsigned>(segment.size()));
    const std::size_t stride = std::size_t{fixture.width} * static_cast<std::size_t>(fixture.components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(fixture.samples.data()) + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

constexpr Rgb RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255};

// 40 x 30, blue, with a red 8x8 block at the top-left and a green one at the top-right corner.
JpegFixture marked_jpeg(std::vector<Bytes> app1_segments) {
    JpegFixture fixture;
    fixture.width = 40;
    fixture.height = 30;
    fixture.app1_segments = std::move(app1_segments);
    for (std::uint32_t y = 0; y < fixture.height; ++y)
        for (std::uint32_t x = 0; x < fixture.width; ++x) {
            const Rgb c = y < 8 && x < 8 ? RED : y < 8 && x >= 32 ? GREEN : BLUE;
            fixture.samples.insert(fixture.samples.end(), c.begin(), c.end());
        }
    return fixture;
}

Bytes uniform_samples(std::uint32_t width, std::uint32_t height, std::initializer_list<std::uint8_t> pixel) {
    Bytes out;
    for (std::uint32_t i = 0; i < width * height; ++i) out.insert(out.end(), pixel);
    return out;
}

::testing::AssertionResult near(Rgba got, Rgb want, int tolerance = 4) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > tolerance)
            return ::testing::AssertionFailure() << "got (" << +got[0] << "," << +got[1] << "," << +got[2]
                                                 << ") want (" << +want[0] << "," << +want[1] << "," << +want[2]
                                                 << ")";
    return ::testing::AssertionSuccess();
}

// ---- PNG fixtures -----------------------------------------------------------------------------

struct PngFixture {
    std::uint32_t width = 0, height = 0;
    std::uint8_t color_type = 0, bit_depth = 8;
    Bytes samples;  // rows in PNG order, no filter bytes
    std::vector<spng_plte_entry> palette;
    std::optional<spng_trns> trns;
    Bytes exif;
};

Bytes encode_png(const PngFixture& fixture) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{fixture.width, fixture.height, fixture.bit_depth, fixture.color_type, 0, 0, 0};
    EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    if (!fixture.palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(fixture.palette.size());
        std::copy(fixture.palette.begin(), fixture.palette.end(), plte.entries);
        EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
    }
    if (fixture.trns) {
        spng_trns trns = *fixture.trns;
        EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
    }
    if (!fixture.exif.empty()) {
        spng_exif exif{fixture.exif.size(), reinterpret_cast<char*>(const_cast<std::uint8_t*>(fixture.exif.data()))};
        EXPECT_EQ(spng_set_exif(ctx, &exif), 0);
    }
    EXPECT_EQ(spng_encode_image(ctx, fixture.samples.data(), fixture.samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    std::size_t size = 0;
    int error = 0;
    auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    spng_ctx_free(ctx);
    return out;
}

// A PNG whose IHDR claims this size (8-bit RGBA), followed by a short IDAT of garbage: only its
// header is sound.
Bytes crafted_png(std::uint32_t width, std::uint32_t height) {
    return png_file({ihdr_chunk(width, height, 6), png_chunk("IDAT", {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF}), iend_chunk()});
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

// A small PNG and JPEG, each as its own library writes it.
Bytes small_png_file() { return encode_png({1, 1, 2, 8, {1, 2, 3}, {}, {}, {}}); }
Bytes small_jpeg_file() {
    return encode_jpeg({8, 8, 3, JCS_RGB, std::nullopt, false, {}, uniform_samples(8, 8, {1, 2, 3})});
}

// A 2 x 1 BMP: 24-bit, bottom-up, rows padded to four bytes.
Bytes bmp_file() {
    return concat({bytes_of("BM"), le32(62), le32(0), le32(54), le32(40), le32(2), le32(1), le16(1), le16(24), le32(0),
                   le32(8), le32(2835), le32(2835), le32(0), le32(0), {0, 0, 255, 0, 255, 0, 0, 0}});
}

}  // namespace

// ---- orientation and sizes on the reader route ------------------------------------------------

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
        ASSERT_TRUE(loaded) << user_message(loaded.error());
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
            return pixel_at(loaded->image, corner == TL || corner == BL ? 3 : w - 4,
                            corner == TL || corner == TR ? 3 : h - 4);
        };
        EXPECT_TRUE(near(sample(c.red), RED));
        EXPECT_TRUE(near(sample(c.green), GREEN));
        EXPECT_EQ(loaded->image.pixels[3], 255);

        const auto probed = probe_image(path);
        ASSERT_TRUE(probed) << user_message(probed.error());
        EXPECT_EQ(probed->width, w);
        EXPECT_EQ(probed->height, h);
        EXPECT_EQ(probed->format, "jpeg");
        EXPECT_EQ(probed->frames, 1u);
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
        ASSERT_TRUE(loaded) << user_message(loaded.error());
        EXPECT_EQ(loaded->image.width, c.width);
        const auto probed = probe_image(path);
        ASSERT_TRUE(probed) << user_message(probed.error());
        EXPECT_EQ(probed->width, c.width);
    }
}

TEST(LoadJpeg, GreyCmykAndYcckBecomeRgb) {
    struct Case {
        const char* name;
        JpegFixture fixture;
        Rgb want;
    };
    const auto fixture = [](int components, J_COLOR_SPACE in, std::optional<J_COLOR_SPACE> out, bool adobe,
                         std::initializer_list<std::uint8_t> pixel) {
        JpegFixture s{16, 16, components, in, out, adobe, {}, uniform_samples(16, 16, pixel)};
        return s;
    };
    const Case cases[] = {
        {"grey", fixture(1, JCS_GRAYSCALE, std::nullopt, false, {90}), {90, 90, 90}},
        {"YCbCr", fixture(3, JCS_RGB, std::nullopt, false, {200, 100, 50}), {200, 100, 50}},
        {"RGB stored as RGB", fixture(3, JCS_RGB, JCS_RGB, false, {200, 100, 50}), {200, 100, 50}},
        // Adobe files store inverted inks: 255 - C, 255 - M, 255 - Y, 255 - K.
        {"CMYK with Adobe marker", fixture(4, JCS_CMYK, JCS_CMYK, true, {255, 0, 0, 255}), {255, 0, 0}},
        {"CMYK without Adobe marker", fixture(4, JCS_CMYK, JCS_CMYK, false, {0, 255, 255, 0}), {255, 0, 0}},
        {"YCCK", fixture(4, JCS_CMYK, JCS_YCCK, true, {255, 255, 0, 128}), {128, 128, 0}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "colour.jpeg";
        write_file(path, encode_jpeg(c.fixture));
        const auto loaded = load_image(path);
        ASSERT_TRUE(loaded) << user_message(loaded.error());
        EXPECT_FALSE(loaded->has_alpha);
        EXPECT_TRUE(near(pixel_at(loaded->image, 5, 5), c.want));
        EXPECT_EQ(loaded->image.pixels[5 * 4 + 3], 255);
    }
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
    for (const Error& result : {failure_of(probe_image(path)), failure_of(load_image(path))}) {
        EXPECT_EQ(result.kind, ErrorKind::TooLarge);
        EXPECT_EQ(user_message(result), MSG_IMAGE_TOO_LARGE);
    }
}

TEST(LoadPng, EveryColourTypeBecomesRgbaWithItsAlphaFlag) {
    spng_trns palette_trns{};
    palette_trns.n_type3_entries = 1;
    palette_trns.type3_alpha[0] = 128;
    spng_trns grey_trns{};
    grey_trns.gray = 10;
    const std::vector<spng_plte_entry> palette = {{255, 0, 0, 0}, {0, 255, 0, 0}};
    struct Case {
        const char* name;
        PngFixture fixture;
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
        write_file(path, encode_png(c.fixture));
        const auto loaded = load_image(path);
        ASSERT_TRUE(loaded) << user_message(loaded.error());
        EXPECT_EQ(loaded->image.width, 2u);
        EXPECT_EQ(loaded->image.height, 1u);
        EXPECT_EQ(loaded->image.pixels, c.want);
        EXPECT_EQ(loaded->has_alpha, c.has_alpha);
        EXPECT_EQ(loaded->format, "png");
        const auto probed = probe_image(path);
        ASSERT_TRUE(probed) << user_message(probed.error());
        EXPECT_EQ(probed->has_alpha, c.has_alpha);
        EXPECT_EQ(probed->width, 2u);
        EXPECT_EQ(probed->format, "png");
    }
}

TEST(LoadPng, OrientationComesFromTheExifChunk) {
    PngFixture fixture{3, 2, 2, 8, {}, {}, {}, exif_block(false, {orientation_entry(false, 6)})};
    for (std::uint8_t i = 0; i < 6; ++i) fixture.samples.insert(fixture.samples.end(), {i, 0, 0});
    TempDir dir;
    const auto path = dir / "rotated.png";
    write_file(path, encode_png(fixture));
    const auto loaded = load_image(path);
    ASSERT_TRUE(loaded) << user_message(loaded.error());
    EXPECT_EQ(loaded->image.width, 2u);
    EXPECT_EQ(loaded->image.height, 3u);
    EXPECT_EQ(loaded->source_width, 3u);
    EXPECT_EQ(loaded->source_height, 2u);
    const Bytes reds = {loaded->image.pixels[0], loaded->image.pixels[4], loaded->image.pixels[8],
                        loaded->image.pixels[12], loaded->image.pixels[16], loaded->image.pixels[20]};
    EXPECT_EQ(reds, (Bytes{3, 0, 4, 1, 5, 2}));
    const auto probed = probe_image(path);
    ASSERT_TRUE(probed) << user_message(probed.error());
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
            ASSERT_TRUE(probed) << user_message(probed.error());
            EXPECT_EQ(probed->width, c.width);
            EXPECT_EQ(probed->height, c.height);
            EXPECT_EQ(probed->has_alpha, true);
            // Past the pixel test the decoded buffer still has to fit under the allocation cap.
            EXPECT_EQ(loaded.error().kind, ErrorKind::OutOfMemory);
            EXPECT_EQ(user_message(loaded.error()), "处理失败：Memory limit exceeded");
        } else {
            ASSERT_FALSE(probed);
            EXPECT_EQ(user_message(probed.error()), MSG_IMAGE_TOO_LARGE);
            EXPECT_EQ(user_message(loaded.error()), MSG_IMAGE_TOO_LARGE);
        }
    }
}

TEST(LoadPng, ZeroWidthAndDamagedDataAreRejected) {
    TempDir dir;
    const auto zero = dir / "zero.png";
    write_file(zero, crafted_png(0, 10));
    for (const Error& error : {failure_of(probe_image(zero)), failure_of(load_image(zero))}) {
        const std::string text = user_message(error);
        EXPECT_TRUE(text == MSG_UNREADABLE_IMAGE || text == MSG_IMAGE_DAMAGED) << text;
    }

    // A sound header over damaged image data probes fine (no pixels are decoded) but fails to load.
    const auto damaged = dir / "damaged.png";
    write_file(damaged, crafted_png(4, 4));
    const auto info = probe_image(damaged);
    ASSERT_TRUE(info) << user_message(info.error());
    EXPECT_EQ(info->width, 4u);
    const auto loaded = load_image(damaged);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(user_message(loaded.error()).empty());
}

// ---- GIF frames -------------------------------------------------------------------------------

TEST(GifFrames, AreCountedUpToTheFirstDamage) {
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
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "anim.gif";
        write_file(path, c.bytes);
        const auto probed = probe_image(path);
        ASSERT_TRUE(probed) << user_message(probed.error());
        EXPECT_EQ(probed->frames, c.frames);
        EXPECT_EQ(probed->format, "gif");
        EXPECT_TRUE(probed->has_alpha);
    }
    const auto path = dir / "three.gif";
    write_file(path, three);
    const auto loaded = load_image(path);
    ASSERT_TRUE(loaded) << user_message(loaded.error());
    EXPECT_EQ(loaded->frames, 3u);
    EXPECT_EQ(loaded->image.width, 4u);
}

TEST(GifFrames, OnlyTheGifExtensionIsCounted) {
    TempDir dir;
    const Bytes three = encode_gif(3);
    // Without a hint the content is recognised, but only a .gif file has its frames counted.
    const std::pair<const char*, std::uint32_t> cases[] = {{"a.gif", 3}, {"b.GIF", 3}, {"d.gif.bak", 1}, {"e", 1}};
    for (const auto& [name, frames] : cases) {
        SCOPED_TRACE(name);
        write_file(dir / name, three);
        const auto probed = probe_image(dir / name);
        ASSERT_TRUE(probed) << user_message(probed.error());
        EXPECT_EQ(probed->frames, frames);
        EXPECT_EQ(probed->format, "gif");
        const auto loaded = load_image(dir / name);
        ASSERT_TRUE(loaded) << user_message(loaded.error());
        EXPECT_EQ(loaded->frames, frames);
    }
}

// ---- routes, errors and names -----------------------------------------------------------------

TEST(ImageRoutes, FailuresAreWordedForTheUser) {
    TempDir dir;
    write_file(dir / "photo.png", small_jpeg_file());
    write_file(dir / "photo.jpg", small_png_file());
    write_file(dir / "empty.jpg", std::string());
    write_file(dir / "image.avif", Bytes{0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'});
    const Bytes gif = encode_gif(2);
    write_file(dir / "anim.gif", Bytes(gif.begin(), gif.begin() + 10));
    write_file(dir / "pic.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
    write_file(dir / "scan.tif", std::string("II*\0\x08\0\0\0", 8));
    write_file(dir / "paint.bmp", std::string("BM"));
    write_file(dir / "photo.heic", std::string("\0\0\0\x18" "ftypheic", 12));
    write_file(dir / "picture.heif", small_png_file());
    write_file(dir / "drawing.svg", std::string("<svg xmlns='http://www.w3.org/2000/svg' width='4'"));
    write_file(dir / "raster.svg", small_png_file());

    struct Case {
        const char* file;
        std::string_view load;   // exact, or the beginning when `prefix_only`
        std::string_view probe;  // the same for probe_image, when it differs
        bool prefix_only;
        const char* contains;
    };
    const Case cases[] = {
        {"photo.png", MSG_IMAGE_DAMAGED, {}, false, ""},
        {"photo.jpg", DETAIL, {}, true, "Jpeg"},
        {"empty.jpg", DETAIL, {}, true, "Jpeg"},
        {"image.avif", "处理失败：The image format Avif is not supported", {}, false, ""},
        // Cut short right after their headers' first bytes.
        {"pic.webp", MSG_IMAGE_DAMAGED, {}, false, ""},
        {"scan.tif", MSG_IMAGE_DAMAGED, {}, false, ""},
        {"paint.bmp", MSG_IMAGE_DAMAGED, {}, false, ""},
        {"anim.gif", MSG_IMAGE_DAMAGED, {}, false, ""},
        // The extension chooses the route: a PNG is no HEIF image and no SVG document.
        {"photo.heic", MSG_UNRECOGNIZED_FORMAT, {}, false, ""},
        {"picture.heif", MSG_UNRECOGNIZED_FORMAT, {}, false, ""},
        {"drawing.svg", MSG_UNREADABLE_IMAGE, {}, false, ""},
        {"raster.svg", MSG_UNREADABLE_IMAGE, {}, false, ""},
        // A missing file: probing stops at its metadata; the HEIF route words every failure alike.
        {"missing.jpg", MSG_FILE_NOT_FOUND, {}, false, ""},
        {"missing.png", MSG_FILE_NOT_FOUND, {}, false, ""},
        {"missing.svg", MSG_FILE_NOT_FOUND, {}, false, ""},
        {"missing.heic", MSG_UNRECOGNIZED_FORMAT, MSG_FILE_NOT_FOUND, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto loaded = load_image(dir / c.file);
        const auto probed = probe_image(dir / c.file);
        ASSERT_FALSE(loaded);
        ASSERT_FALSE(probed);
        const std::pair<std::string, std::string_view> checks[] = {
            {user_message(loaded.error()), c.load}, {user_message(probed.error()), c.probe.empty() ? c.load : c.probe}};
        for (const auto& [got, want] : checks) {
            if (c.prefix_only) {
                EXPECT_TRUE(got.starts_with(want)) << got;
            } else {
                EXPECT_EQ(got, want);
            }
            EXPECT_NE(got.find(c.contains), std::string::npos) << got;
        }
    }
}

TEST(ImageRoutes, ContentIsGuessedOnlyWithoutAHint) {
    TempDir dir;
    // No extension, or one that gives no hint: the reader recognises the content and reports its name.
    const Rgba8Image image = gradient_image(3, 2);
    const std::pair<const char*, Bytes> recognised[] = {
        {"noext", small_png_file()},
        {"photo.dat", small_jpeg_file()},
        {"anim.bin", encode_gif(1)},
        {"picture", encoded_file(image, "webp", 80, true)},
        {"scan.raw", encoded_file(image, "tiff", 90, true)},
        {"paint.img", bmp_file()},
    };
    const char* names[] = {"png", "jpeg", "gif", "webp", "tiff", "bmp"};
    for (std::size_t i = 0; i < std::size(recognised); ++i) {
        const auto& [file, bytes] = recognised[i];
        SCOPED_TRACE(file);
        write_file(dir / file, bytes);
        const auto loaded = load_image(dir / file);
        ASSERT_TRUE(loaded) << user_message(loaded.error());
        EXPECT_EQ(loaded->format, names[i]);
        const auto probed = probe_image(dir / file);
        ASSERT_TRUE(probed) << user_message(probed.error());
        EXPECT_EQ(probed->format, names[i]);
    }
    // Content nothing recognises, and content of a format without a decoder.
    write_file(dir / "blob.dat", std::string("just some text"));
    write_file(dir / "movie", Bytes{0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0});
    write_file(dir / "cut", Bytes{0x89, 'P', 'N'});
    write_file(dir / "empty", Bytes{});
    const std::pair<const char*, const char*> refused[] = {
        {"blob.dat", "处理失败：The image format could not be determined"},
        {"cut", "处理失败：The image format could not be determined"},
        {"empty", "处理失败：The image format could not be determined"},
        {"movie", "处理失败：The image format Avif is not supported"},
    };
    for (const auto& [file, text] : refused) {
        SCOPED_TRACE(file);
        EXPECT_EQ(user_message(failure_of(load_image(dir / file))), text);
        EXPECT_EQ(user_message(failure_of(probe_image(dir / file))), text);
    }
}

TEST(ImageRoutes, ExtensionDecidesTheReportedName) {
    TempDir dir;
    const Bytes jpeg = encode_jpeg({8, 8, 3, JCS_RGB, std::nullopt, false, {}, uniform_samples(8, 8, {9, 9, 9})});
    for (const char* name : {"photo.JPG", "photo.jfif", "photo.jpe", "photo.Jpeg"}) {
        SCOPED_TRACE(name);
        write_file(dir / name, jpeg);
        const auto loaded = load_image(dir / name);
        ASSERT_TRUE(loaded) << user_message(loaded.error());
        EXPECT_EQ(loaded->format, "jpeg");
        const auto probed = probe_image(dir / name);
        ASSERT_TRUE(probed) << user_message(probed.error());
        EXPECT_EQ(probed->format, "jpeg");
    }
}

TEST(ImageRoutes, SvgIsRasterisedWithAlpha) {
    TempDir dir;
    const auto path = dir / "badge.SVG";
    write_file(path, std::string("<svg xmlns='http://www.w3.org/2000/svg' width='10.2' height='3'>"
                                 "<rect width='10.2' height='3' fill='#ff0000'/></svg>"));
    const auto probed = probe_image(path);
    ASSERT_TRUE(probed) << user_message(probed.error());
    EXPECT_EQ(probed->format, "svg");
    EXPECT_EQ(probed->width, 11u);
    EXPECT_EQ(probed->height, 3u);
    EXPECT_EQ(probed->frames, 1u);
    EXPECT_TRUE(probed->has_alpha);
    EXPECT_EQ(probed->file_size, std::filesystem::file_size(path));
    const auto loaded = load_image(path);
    ASSERT_TRUE(loaded) << user_message(loaded.error());
    EXPECT_EQ(loaded->format, "svg");
    EXPECT_EQ(loaded->image.width, 11u);
    EXPECT_EQ(loaded->source_width, 11u);
    EXPECT_EQ(loaded->source_height, 3u);
    EXPECT_TRUE(loaded->has_alpha);
    EXPECT_EQ(pixel_at(loaded->image, 0, 0), (Rgba{255, 0, 0, 255}));
}
