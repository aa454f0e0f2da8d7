#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "enc/jpeg.h"
#include "image/messages.h"
#include "support.h"

using test_support::solid_image;

namespace {

// Smooth colours that differ in every row and column, with alpha varying too.
Rgba8Image gradient_image(std::uint32_t width, std::uint32_t height) {
    Rgba8Image image{width, height, {}};
    image.pixels.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, width - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, height - 1));
            p[2] = static_cast<std::uint8_t>(128 + (x + y) % 64);
            p[3] = static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
        }
    }
    return image;
}

struct DecodedJpeg {
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool progressive = false;
    bool jfif = false;
    int components = 0;
    int h_samp[3] = {};
    int v_samp[3] = {};
    int saved_markers = 0;  // APP1..APP15 and COM
    std::vector<std::uint8_t> rgb;
};

struct TestErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void test_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TestErrorManager*>(cinfo->err)->jump, 1);
}

// Runs the decoder; the caller's objects hold no state that the jump could skip.
void run_decoder(jpeg_decompress_struct& cinfo, TestErrorManager& err, const Bytes& jpeg, DecodedJpeg& out) {
    if (setjmp(err.jump) != 0) return;
    jpeg_create_decompress(&cinfo);
    for (int m = 1; m < 16; ++m) jpeg_save_markers(&cinfo, JPEG_APP0 + m, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    out.width = cinfo.image_width;
    out.height = cinfo.image_height;
    out.progressive = cinfo.progressive_mode;
    out.jfif = cinfo.saw_JFIF_marker;
    out.components = cinfo.num_components;
    for (int c = 0; c < std::min(3, cinfo.num_components); ++c) {
        out.h_samp[c] = cinfo.comp_info[c].h_samp_factor;
        out.v_samp[c] = cinfo.comp_info[c].v_samp_factor;
    }
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) ++out.saved_markers;
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const std::size_t row = std::size_t{cinfo.output_width} * 3;
    out.rgb.resize(row * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {out.rgb.data() + row * cinfo.output_scanline};
        jpeg_read_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_decompress(&cinfo);
    out.ok = true;
}

DecodedJpeg decode_jpeg(const Bytes& jpeg) {
    DecodedJpeg out;
    TestErrorManager err{};
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = test_error_exit;
    run_decoder(cinfo, err, jpeg, out);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

bool has_marker(const Bytes& bytes, std::uint8_t code) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == code) return true;
    }
    return false;
}

std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Checks the whole container around a stream of length L for an image of width x height.
void expect_tiff_layout(const Bytes& tiff, const Bytes& jpeg, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t length = static_cast<std::uint32_t>(jpeg.size());
    const std::uint32_t dir = (8 + length) % 2 == 0 ? 8 + length : 9 + length;
    ASSERT_EQ(tiff.size(), std::size_t{dir} + 198);
    EXPECT_EQ(tiff[0], 0x49);
    EXPECT_EQ(tiff[1], 0x49);
    EXPECT_EQ(u16_at(tiff, 2), 42);
    EXPECT_EQ(u32_at(tiff, 4), dir);
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), tiff.begin() + 8));
    if (dir == 9 + length) {
        EXPECT_EQ(tiff[8 + length], 0);
    }

    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    const Entry expected[] = {
        {256, 4, 1, width},      {257, 4, 1, height}, {258, 3, 3, dir + 174},  {259, 3, 1, 7},
        {262, 3, 1, 6},          {273, 4, 1, 8},      {277, 3, 1, 3},          {278, 4, 1, height},
        {279, 4, 1, length},     {282, 5, 1, dir + 182}, {283, 5, 1, dir + 190}, {296, 3, 1, 2},
        {513, 4, 1, 8},          {514, 4, 1, length},
    };
    EXPECT_EQ(u16_at(tiff, dir), 14);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i + 1));
        const std::size_t at = dir + 2 + i * 12;
        EXPECT_EQ(u16_at(tiff, at), expected[i].tag);
        EXPECT_EQ(u16_at(tiff, at + 2), expected[i].type);
        EXPECT_EQ(u32_at(tiff, at + 4), expected[i].count);
        EXPECT_EQ(u32_at(tiff, at + 8), expected[i].value);
    }
    EXPECT_EQ(u32_at(tiff, dir + 170), 0u);
    EXPECT_EQ(u16_at(tiff, dir + 174), 8);
    EXPECT_EQ(u16_at(tiff, dir + 176), 8);
    EXPECT_EQ(u16_at(tiff, dir + 178), 8);
    EXPECT_EQ(u16_at(tiff, dir + 180), 0);
    for (std::size_t at : {dir + 182u, dir + 190u}) {
        EXPECT_EQ(u32_at(tiff, at), 72u);
        EXPECT_EQ(u32_at(tiff, at + 4), 1u);
    }
}

}  // namespace

TEST(JpegEncoder, ChromaSamplingSwitchesAtQuality90) {
    const Rgba8Image image = gradient_image(40, 24);
    struct Case {
        std::uint8_t quality;
        int luma;
    };
    const Case cases[] = {{1, 2}, {89, 2}, {90, 1}, {100, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        const auto jpeg = encode_jpeg(image, c.quality);
        ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
        const DecodedJpeg d = decode_jpeg(*jpeg);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.components, 3);
        EXPECT_EQ(d.h_samp[0], c.luma);
        EXPECT_EQ(d.v_samp[0], c.luma);
        for (int comp = 1; comp < 3; ++comp) {
            EXPECT_EQ(d.h_samp[comp], 1);
            EXPECT_EQ(d.v_samp[comp], 1);
        }
    }
}

TEST(JpegEncoder, ProgressiveJfifStreamWithoutExtraMarkers) {
    const auto jpeg = encode_jpeg(gradient_image(33, 17), 75);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
    EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
    EXPECT_TRUE(has_marker(*jpeg, 0xC2));  // SOF2
    EXPECT_FALSE(has_marker(*jpeg, 0xC0));
    const DecodedJpeg d = decode_jpeg(*jpeg);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.progressive);
    EXPECT_TRUE(d.jfif);
    EXPECT_EQ(d.saved_markers, 0);
    EXPECT_EQ(d.width, 33u);
    EXPECT_EQ(d.height, 17u);
}

// Rows go to the compressor in strips; a height that is no multiple of the strip must still
// come out as the same picture, row for row.
TEST(JpegEncoder, EveryRowArrivesInPlace) {
    const Rgba8Image image = gradient_image(29, 37);
    const auto jpeg = encode_jpeg(image, 100);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    const DecodedJpeg d = decode_jpeg(*jpeg);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.rgb.size(), std::size_t{29} * 37 * 3);
    int worst = 0;
    for (std::size_t i = 0, j = 0; i < d.rgb.size(); i += 3, j += 4) {
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(d.rgb[i + c] - image.pixels[j + c]));
    }
    EXPECT_LE(worst, 6);
}

TEST(JpegEncoder, AlphaIsDroppedNotComposited) {
    const auto jpeg = encode_jpeg(solid_image(16, 16, 255, 0, 0, 0), 90);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    const DecodedJpeg d = decode_jpeg(*jpeg);
    ASSERT_TRUE(d.ok);
    for (std::size_t i = 0; i < d.rgb.size(); i += 3) {
        ASSERT_GE(d.rgb[i], 250);
        ASSERT_LE(d.rgb[i + 1], 5);
        ASSERT_LE(d.rgb[i + 2], 5);
    }
}

TEST(JpegEncoder, WidthLimitIsAFatalErrorAndLeavesNoState) {
    const Rgba8Image fine = gradient_image(16, 16);
    const auto before = encode_jpeg(fine, 80);
    ASSERT_TRUE(before.has_value());

    const auto too_wide = encode_jpeg(solid_image(65501, 1, 10, 20, 30, 255), 80);
    ASSERT_FALSE(too_wide.has_value());
    EXPECT_EQ(too_wide.error(), MSG_PROCESSING_FAILED);

    const auto widest = encode_jpeg(solid_image(65500, 1, 10, 20, 30, 255), 80);
    ASSERT_TRUE(widest.has_value()) << widest.error();
    EXPECT_EQ(decode_jpeg(*widest).width, 65500u);

    const auto after = encode_jpeg(fine, 80);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, *before);
}

TEST(JpegTiff, LayoutForOddAndEvenStreamLengths) {
    for (std::size_t length : {5u, 6u, 1u, 2u}) {
        SCOPED_TRACE("L = " + std::to_string(length));
        Bytes jpeg(length);
        for (std::size_t i = 0; i < length; ++i) jpeg[i] = static_cast<std::uint8_t>(0xA0 + i);
        const Bytes tiff = wrap_jpeg_in_tiff(jpeg, 300, 200);
        expect_tiff_layout(tiff, jpeg, 300, 200);
    }
}

TEST(JpegTiff, OnePixelImage) {
    const auto jpeg = encode_jpeg(solid_image(1, 1, 1, 2, 3, 4), 95);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    const Bytes tiff = wrap_jpeg_in_tiff(*jpeg, 1, 1);
    expect_tiff_layout(tiff, *jpeg, 1, 1);
}

// Tiny, odd-sized and flat images: every stream decodes to the image's size, and a flat colour
// comes back as that colour (its blocks carry the DC alone, whatever the trellis chooses).
TEST(JpegEncoder, SmallOddAndFlatImagesDecodeToTheirColours) {
    struct Case {
        Rgba8Image image;
        int tolerance;  // largest channel error for the flat images at quality 50 and above
    };
    const Case cases[] = {
        {solid_image(1, 1, 200, 30, 90, 255), 4},
        {gradient_image(7, 9), -1},
        {solid_image(64, 40, 255, 255, 255, 255), 1},
        {solid_image(33, 300, 0, 0, 0, 255), 1},
        {solid_image(23, 17, 120, 140, 160, 255), 4},
    };
    for (const Case& c : cases) {
        for (std::uint8_t quality : {1, 50, 89, 90, 100}) {
            SCOPED_TRACE(std::to_string(c.image.width) + "x" + std::to_string(c.image.height) + " q" + std::to_string(quality));
            const auto jpeg = encode_jpeg(c.image, quality);
            ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
            const DecodedJpeg d = decode_jpeg(*jpeg);
            ASSERT_TRUE(d.ok);
            EXPECT_TRUE(d.progressive);
            EXPECT_EQ(d.width, c.image.width);
            EXPECT_EQ(d.height, c.image.height);
            if (c.tolerance < 0 || quality < 50) continue;
            int worst = 0;
            for (std::size_t i = 0, j = 0; i < d.rgb.size(); i += 3, j += 4)
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(d.rgb[i + k] - c.image.pixels[j + k]));
            EXPECT_LE(worst, c.tolerance);
        }
    }
}
