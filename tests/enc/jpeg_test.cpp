/*
 * Tests encode_jpeg end to end by decoding its streams with libjpeg, whose fatal errors longjmp
 * back into run_decoder so a bad stream shows as ok == false. Checks cover the quality-90 sampling
 * switch, the progressive JFIF layout with no extra markers, row placement, alpha, the width
 * limit, tiny and flat images, and identical output at any thread count. A last test compares flat
 * colours against libjpeg-turbo's own encoding, built by run_reference under the same error
 * handling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "enc/jpeg.h"
#include "image/messages.h"
#include "support.h"

using test_support::gradient_image;
using test_support::solid_image;

namespace {

// Filled by run_decoder. ok turns true only after the whole image has been read, and sampling
// factors are kept for at most three components.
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

// pub must stay the first member: cinfo->err points at it, and test_error_exit casts that pointer
// to the whole struct to reach jump.
struct TestErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg's error_exit must not return. Jumping with 1 makes the pending setjmp give a nonzero
// result.
[[noreturn]] void test_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TestErrorManager*>(cinfo->err)->jump, 1);
}

// Runs the decoder; the caller's objects hold no state that the jump could skip.
void run_decoder(jpeg_decompress_struct& cinfo, TestErrorManager& err, const Bytes& jpeg, DecodedJpeg& out) {
    // Zero on the first pass. After a library error control comes back here with nonzero and
    // returns, leaving out.ok false; the caller still destroys cinfo.
    if (setjmp(err.jump) != 0) return;
    jpeg_create_decompress(&cinfo);
    // APP1 to APP15 and COM are kept whole so that marker_list counts them. APP0, which holds
    // JFIF, is not saved and never counts.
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
    // Asking for RGB output makes out.rgb three bytes per pixel whatever the stream's colour
    // space.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    // Each scanline is read straight into its place in out.rgb, at output_scanline rows of row
    // bytes.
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

// libjpeg-turbo's own pipeline from scanlines: its colour conversion and downsampling, its
// standard tables at the quality, the encoder's sampling rule. Empty when the library fails.
void run_reference(jpeg_compress_struct& cinfo, TestErrorManager& err, const Rgba8Image& image, int quality,
                   unsigned char*& mem, unsigned long& size, bool& ok) {
    // As in run_reference's decoding twin: a library error lands here with nonzero, and ok stays
    // false.
    if (setjmp(err.jump) != 0) return;
    jpeg_create_compress(&cinfo);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // FALSE leaves steps unclamped to the baseline range, like the encoder's own tables.
    jpeg_set_quality(&cinfo, quality, FALSE);
    // The encoder's rule: 2x2 luma sampling, which is 4:2:0, below quality 90, and 1x1 from 90 on.
    const int luma = quality < 90 ? 2 : 1;
    cinfo.comp_info[0].h_samp_factor = luma;
    cinfo.comp_info[0].v_samp_factor = luma;
    jpeg_mem_dest(&cinfo, &mem, &size);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(std::size_t{image.width} * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* src = &image.pixels[std::size_t{cinfo.next_scanline} * image.width * 4];
        // Drops the alpha byte of each RGBA pixel to make an RGB scanline.
        for (std::size_t x = 0; x < image.width; ++x) std::copy_n(src + 4 * x, 3, &row[3 * x]);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    ok = true;
}

Bytes reference_jpeg(const Rgba8Image& image, int quality) {
    TestErrorManager err{};
    jpeg_compress_struct cinfo{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = test_error_exit;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    bool ok = false;
    run_reference(cinfo, err, image, quality, mem, size, ok);
    Bytes out;
    // Only a finished compression is copied. On failure the result is empty, and decode_jpeg then
    // reports ok == false.
    if (ok) out.assign(mem, mem + size);
    std::free(mem);
    jpeg_destroy_compress(&cinfo);
    return out;
}

// The largest difference of any channel of any decoded pixel from the image's colour.
int worst_channel_error(const DecodedJpeg& d, const Rgba8Image& image) {
    int worst = 0;
    // Steps three bytes through the decoded RGB and four through the RGBA source, so index j stays
    // on the same pixel as i.
    for (std::size_t i = 0, j = 0; i < d.rgb.size(); i += 3, j += 4)
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(d.rgb[i + k] - image.pixels[j + k]));
    return worst;
}

bool has_marker(const Bytes& bytes, std::uint8_t code) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        // Stuffing puts 0x00 after any 0xFF in entropy-coded data, so 0xFF followed by a SOF code
        // can only be a real marker.
        if (bytes[i] == 0xFF && bytes[i + 1] == code) return true;
    }
    return false;
}

}  // namespace

TEST(JpegEncoder, ChromaSamplingSwitchesAtQuality90) {
    const Rgba8Image image = gradient_image(40, 24);
    struct Case {
        std::uint8_t quality;
        int luma;
    };
    // 89 and 90 bracket the switch; 1 and 100 are the ends of the range.
    const Case cases[] = {{1, 2}, {89, 2}, {90, 1}, {100, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        const auto jpeg = encode_jpeg(image, c.quality);
        ASSERT_TRUE(jpeg.has_value()) << user_message(jpeg.error());
        const DecodedJpeg d = decode_jpeg(*jpeg);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.components, 3);
        EXPECT_EQ(d.h_samp[0], c.luma);
        EXPECT_EQ(d.v_samp[0], c.luma);
        // Chroma stays at 1x1, so the 4:2:0 layout comes from the luma factor alone.
        for (int comp = 1; comp < 3; ++comp) {
            EXPECT_EQ(d.h_samp[comp], 1);
            EXPECT_EQ(d.v_samp[comp], 1);
        }
    }
}

TEST(JpegEncoder, ProgressiveJfifStreamWithoutExtraMarkers) {
    const auto jpeg = encode_jpeg(gradient_image(33, 17), 75);
    ASSERT_TRUE(jpeg.has_value()) << user_message(jpeg.error());
    // SOI must open the stream and EOI must close it.
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
    EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
    EXPECT_TRUE(has_marker(*jpeg, 0xC2));  // SOF2
    // No baseline SOF0 may appear beside the progressive SOF2.
    EXPECT_FALSE(has_marker(*jpeg, 0xC0));
    const DecodedJpeg d = decode_jpeg(*jpeg);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.progressive);
    EXPECT_TRUE(d.jfif);
    // Zero saved markers: nothing but the JFIF APP0 among the application markers, and no COM.
    EXPECT_EQ(d.saved_markers, 0);
    EXPECT_EQ(d.width, 33u);
    EXPECT_EQ(d.height, 17u);
}

// Rows go to the compressor in strips; a height that is no multiple of the strip must still
// come out as the same picture, row for row.
TEST(JpegEncoder, EveryRowArrivesInPlace) {
    const Rgba8Image image = gradient_image(29, 37, 90);
    // At quality 100 the decoded pixels differ from the source by at most 6, so a row out of place
    // shows as a large error.
    const auto jpeg = encode_jpeg(image, 100);
    ASSERT_TRUE(jpeg.has_value()) << user_message(jpeg.error());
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
    // Every pixel is red with zero alpha. Decoding to red again shows the colour was kept as it
    // stood.
    const auto jpeg = encode_jpeg(solid_image(16, 16, 255, 0, 0, 0), 90);
    ASSERT_TRUE(jpeg.has_value()) << user_message(jpeg.error());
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

    // One past the widest width that encodes, 65500 below. It must fail with the processing
    // message.
    const auto too_wide = encode_jpeg(solid_image(65501, 1, 10, 20, 30, 255), 80);
    ASSERT_FALSE(too_wide.has_value());
    EXPECT_EQ(user_message(too_wide.error()), MSG_PROCESSING_FAILED);

    const auto widest = encode_jpeg(solid_image(65500, 1, 10, 20, 30, 255), 80);
    ASSERT_TRUE(widest.has_value()) << user_message(widest.error());
    EXPECT_EQ(decode_jpeg(*widest).width, 65500u);

    const auto after = encode_jpeg(fine, 80);
    ASSERT_TRUE(after.has_value());
    // The same image must give the same bytes after the failure, so the failed call left nothing
    // that changes later encodes.
    EXPECT_EQ(*after, *before);
}

// Tiny, odd-sized and flat images: every stream decodes to the image's size, and a flat colour
// comes back as that colour (its blocks carry the DC alone, whatever the trellis chooses).
TEST(JpegEncoder, SmallOddAndFlatImagesDecodeToTheirColours) {
    struct Case {
        Rgba8Image image;
        // -1 marks an image whose colours are not checked, only its size.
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
        // The qualities cross both the 50 limit of the colour check and the 90 sampling switch.
        for (std::uint8_t quality : {1, 50, 89, 90, 100}) {
            SCOPED_TRACE(std::to_string(c.image.width) + "x" + std::to_string(c.image.height) + " q" + std::to_string(quality));
            const auto jpeg = encode_jpeg(c.image, quality);
            ASSERT_TRUE(jpeg.has_value()) << user_message(jpeg.error());
            const DecodedJpeg d = decode_jpeg(*jpeg);
            ASSERT_TRUE(d.ok);
            EXPECT_TRUE(d.progressive);
            EXPECT_EQ(d.width, c.image.width);
            EXPECT_EQ(d.height, c.image.height);
            // Below quality 50 only the size and the progressive mode are checked.
            if (c.tolerance < 0 || quality < 50) continue;
            int worst = 0;
            for (std::size_t i = 0, j = 0; i < d.rgb.size(); i += 3, j += 4)
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(d.rgb[i + k] - c.image.pixels[j + k]));
            EXPECT_LE(worst, c.tolerance);
        }
    }
}

// The quantiser shares the block rows out among the threads it is given and gives the same stream
// at every count: 4:2:0 below quality 90, 4:4:4 from it, with rows that do not fill the last MCU.
TEST(JpegEncoder, ThreadsShareTheBlockRowsAndChangeNoByte) {
    // An odd size in both directions leaves the last MCU row and column only partly filled.
    const Rgba8Image image = test_support::textured_image(1001, 777);
    for (const std::uint8_t quality : {50, 90}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        std::uint64_t before = test_support::threads_started();
        const auto one = encode_jpeg(image, quality, 1);
        ASSERT_TRUE(one.has_value()) << user_message(one.error());
        // With one thread the encoder starts none and works on the caller's thread.
        EXPECT_EQ(test_support::threads_started(), before);  // one thread: the caller's
        for (const unsigned threads : {2u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            before = test_support::threads_started();
            const auto more = encode_jpeg(image, quality, threads);
            ASSERT_TRUE(more.has_value()) << user_message(more.error());
            // At least threads - 1 new threads, the caller's being the remaining one.
            EXPECT_GE(test_support::threads_started(), before + threads - 1);
            // Every thread count must give byte for byte the stream that one thread gives.
            EXPECT_TRUE(*more == *one) << more->size() << " bytes against " << one->size();
        }
    }
}

// Where the quantisation steps are small, a flat colour comes back as close to itself as through
// libjpeg-turbo's own pipeline, whose DC steps are the same at these qualities: the samples are
// converted and averaged in whole levels as the library does, so no rounding of the encoder's own
// lands on top of the quantisation error.
TEST(JpegEncoder, FlatColoursComeBackAsCloseAsThroughLibjpeg) {
    std::vector<test_support::Rgba> colours = {
        {188, 64, 100, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {255, 0, 0, 255}, {0, 255, 0, 255},
        {0, 0, 255, 255},    {128, 128, 128, 255}, {1, 254, 127, 255},
    };
    // A fixed seed makes the same 64 random colours every run, on top of the 8 fixed ones.
    std::mt19937 random(20240607);
    while (colours.size() < 72) {
        const std::uint32_t bits = random();
        colours.push_back({static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                           static_cast<std::uint8_t>(bits >> 16), 255});
    }
    // 78 is encoded 4:2:0 and 90 is encoded 4:4:4, so both chroma paths are compared.
    for (const std::uint8_t quality : {78, 90}) {
        for (const test_support::Rgba& c : colours) {
            SCOPED_TRACE("quality " + std::to_string(quality) + ", colour " + test_support::rgba_text(c));
            const Rgba8Image image = solid_image(64, 64, c[0], c[1], c[2], 255);
            const auto ours = encode_jpeg(image, quality);
            ASSERT_TRUE(ours.has_value()) << user_message(ours.error());
            const DecodedJpeg ours_decoded = decode_jpeg(*ours);
            const DecodedJpeg reference = decode_jpeg(reference_jpeg(image, quality));
            ASSERT_TRUE(ours_decoded.ok);
            ASSERT_TRUE(reference.ok);
            // Ours may equal the library's worst channel error but never exceed it.
            EXPECT_LE(worst_channel_error(ours_decoded, image), worst_channel_error(reference, image));
        }
    }
}
