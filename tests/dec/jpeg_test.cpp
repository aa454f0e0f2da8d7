#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "dec/jpeg.h"
#include "image/messages.h"
#include "support.h"

namespace {

using test_support::decode_bytes;
using test_support::exif_app1;
using test_support::JpegSpec;
using test_support::jpeg_file;
using test_support::jpeg_with_frame_size;
using test_support::marked_jpeg;
using test_support::pixel_at;
using test_support::repeated_samples;
using test_support::Rgba;
using test_support::rgba_near;

constexpr Rgba RED{255, 0, 0, 255}, GREEN{0, 255, 0, 255}, BLUE{0, 0, 255, 255};

// A 16 x 16 picture of many colours: every damaged byte changes something.
Bytes gradient_jpeg() {
    const Rgba8Image image = test_support::gradient_image(16, 16);
    JpegSpec spec{16, 16, 3, JCS_RGB, std::nullopt, false, {}, {}};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
        spec.samples.insert(spec.samples.end(), image.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                            image.pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
    return jpeg_file(spec);
}

// Where the first start-of-scan segment begins; the end of the file when there is none.
std::size_t start_of_scan(const Bytes& jpeg) {
    for (std::size_t i = 2; i + 3 < jpeg.size();) {
        if (jpeg[i] != 0xFF) break;
        const std::size_t length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == 0xDA) return i;
        i += 2 + length;
    }
    return jpeg.size();
}

// How a test picture's scan data is laid out.
enum class Coding { Baseline, Restarts, Progressive, ComponentScans, Arithmetic };

const char* coding_name(Coding coding) {
    switch (coding) {
        case Coding::Baseline: return "baseline";
        case Coding::Restarts: return "baseline with a restart marker every row";
        case Coding::Progressive: return "progressive";
        case Coding::ComponentScans: return "sequential, one scan per component";
        case Coding::Arithmetic: return "arithmetic-coded";
    }
    return "";
}

// A 48 x 32 picture of ramps and grain, 4:2:0, written by libjpeg in that layout.
Bytes coded_jpeg(Coding coding) {
    const Rgba8Image image = test_support::textured_image(48, 32);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    static jpeg_scan_info component_scans[3];
    for (int c = 0; c < 3; ++c) component_scans[c] = {1, {c, 0, 0, 0}, 0, DCTSIZE2 - 1, 0, 0};
    if (coding == Coding::Restarts) cinfo.restart_in_rows = 1;
    if (coding == Coding::Progressive) jpeg_simple_progression(&cinfo);
    if (coding == Coding::ComponentScans) {
        cinfo.scan_info = component_scans;
        cinfo.num_scans = 3;
    }
    if (coding == Coding::Arithmetic) cinfo.arith_code = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(image.pixels.data()) + std::size_t{cinfo.next_scanline} * image.width * 4;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// The pixels libjpeg itself decodes from a whole file, as RGBA.
Rgba8Image libjpeg_pixels(const Bytes& jpeg) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    Rgba8Image image{cinfo.output_width, cinfo.output_height, Bytes(std::size_t{cinfo.output_width} * cinfo.output_height * 4)};
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image.pixels.data() + std::size_t{cinfo.output_scanline} * image.width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return image;
}

// Where each start-of-scan marker stands, in file order.
std::vector<std::size_t> scan_starts(const Bytes& jpeg) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) starts.push_back(i);
    return starts;
}

// Where the first scan's entropy-coded data begins: the header ends there.
std::size_t first_scan_data(const Bytes& jpeg) {
    const std::size_t sos = start_of_scan(jpeg);
    return sos + 2 + (std::size_t{jpeg[sos + 2]} << 8 | jpeg[sos + 3]);
}

// The decoder's header read (libjpeg has a function of the same name).
constexpr auto* read_header = static_cast<Result<DecoderHeader> (*)(std::FILE*)>(&jpeg_read_header);

const test_support::DecoderUnderTest JPEG = test_support::reader_decoder(read_header, jpeg_decode);

TEST(JpegDecoder, EveryColourSpaceBecomesOpaqueRgb) {
    struct Case {
        const char* name;
        JpegSpec spec;
        Rgba want;
    };
    const auto spec = [](int components, J_COLOR_SPACE in, std::optional<J_COLOR_SPACE> out, bool adobe,
                         std::initializer_list<std::uint8_t> pixel) {
        return JpegSpec{16, 16, components, in, out, adobe, {}, repeated_samples(16 * 16, pixel)};
    };
    const Case cases[] = {
        {"grey", spec(1, JCS_GRAYSCALE, std::nullopt, false, {90}), {90, 90, 90, 255}},
        {"YCbCr", spec(3, JCS_RGB, std::nullopt, false, {200, 100, 50}), {200, 100, 50, 255}},
        {"RGB stored as RGB", spec(3, JCS_RGB, JCS_RGB, false, {200, 100, 50}), {200, 100, 50, 255}},
        // Adobe files store inverted inks: 255 - C, 255 - M, 255 - Y, 255 - K.
        {"CMYK with Adobe marker", spec(4, JCS_CMYK, JCS_CMYK, true, {255, 0, 0, 255}), {255, 0, 0, 255}},
        {"CMYK without Adobe marker", spec(4, JCS_CMYK, JCS_CMYK, false, {0, 255, 255, 0}), {255, 0, 0, 255}},
        {"YCCK", spec(4, JCS_CMYK, JCS_YCCK, true, {255, 255, 0, 128}), {128, 128, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = test_support::decode_with_header(jpeg_file(c.spec), read_header, jpeg_decode);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_FALSE(decoded->header.has_alpha);
        ASSERT_EQ(decoded->image.width, 16u);
        ASSERT_EQ(decoded->image.height, 16u);
        EXPECT_TRUE(rgba_near(pixel_at(decoded->image, 5, 5), c.want, 4));
        for (std::size_t i = 3; i < decoded->image.pixels.size(); i += 4)
            ASSERT_EQ(decoded->image.pixels[i], 255) << "pixel " << i / 4;
    }
}

TEST(JpegDecoder, OrientationComesFromTheFirstExifSegmentAndIsNotApplied) {
    const Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', 0, 'x'};
    const Bytes garbage = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
    const Bytes exif_without_block = {'E', 'x', 'i', 'f', 0};
    struct Case {
        std::string name;
        std::vector<Bytes> segments;
        int orientation;
    };
    std::vector<Case> cases;
    for (std::uint16_t o = 1; o <= 8; ++o) cases.push_back({"orientation " + std::to_string(o), {exif_app1(o)}, o});
    cases.push_back({"orientation 0", {exif_app1(0)}, 1});
    cases.push_back({"orientation 9", {exif_app1(9)}, 1});
    cases.push_back({"XMP before EXIF", {xmp, exif_app1(6)}, 6});
    cases.push_back({"first EXIF wins", {exif_app1(8), exif_app1(3)}, 8});
    cases.push_back({"too short for EXIF, then EXIF", {exif_without_block, exif_app1(5)}, 5});
    cases.push_back({"unreadable EXIF", {garbage}, 1});
    cases.push_back({"no EXIF", {}, 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = test_support::decode_with_header(jpeg_file(marked_jpeg(c.segments)), read_header,
                                                              jpeg_decode);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->header.orientation, c.orientation);
        // The pixels stay as stored: turning them upright is the caller's step.
        ASSERT_EQ(decoded->image.width, 40u);
        ASSERT_EQ(decoded->image.height, 30u);
        EXPECT_TRUE(rgba_near(pixel_at(decoded->image, 3, 3), RED, 4));
        EXPECT_TRUE(rgba_near(pixel_at(decoded->image, 36, 3), GREEN, 4));
        EXPECT_TRUE(rgba_near(pixel_at(decoded->image, 20, 26), BLUE, 4));
    }
}

TEST(JpegDecoder, FrameSizeIsTestedBeforeAnyPixelBuffer) {
    const Bytes small = jpeg_file({16, 16, 3, JCS_RGB, std::nullopt, false, {}, repeated_samples(16 * 16, {1, 2, 3})});
    // 20000 x 20000 is refused from the header alone: there are no pixels for it in the file.
    EXPECT_EQ(test_support::refusal(JPEG, jpeg_with_frame_size(small, 20000, 20000)), MSG_IMAGE_TOO_LARGE);
    EXPECT_EQ(test_support::refusal(JPEG, jpeg_with_frame_size(small, 16384, 16383)), MSG_IMAGE_TOO_LARGE);
    // A zero height is refused by the library itself, with its own text.
    const std::string zero = test_support::refusal(JPEG, jpeg_with_frame_size(small, 16, 0));
    EXPECT_TRUE(zero.starts_with("处理失败：Format error decoding Jpeg: ")) << zero;
}

TEST(JpegDecoder, OtherStreamsAreRefusedWithTheLibraryText) {
    // A stream that does not start like a JPEG is named by its first two bytes.
    EXPECT_EQ(test_support::refusal(JPEG, test_support::png_header_only()),
              "处理失败：Format error decoding Jpeg: Error parsing image. Illegal start bytes:8950");
    // An empty one is named so; one that ends before its header does is damaged.
    EXPECT_EQ(test_support::refusal(JPEG, {}), "处理失败：Format error decoding Jpeg: Empty input file");
    EXPECT_EQ(test_support::refusal(JPEG, {0xFF, 0xD8}), MSG_IMAGE_DAMAGED);
    // The library's own text follows the label.
    const auto header = decode_bytes(test_support::png_header_only(), read_header);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().kind, ErrorKind::Library);
    EXPECT_TRUE(header.error().detail.starts_with("Format error decoding Jpeg: ")) << header.error().detail;
    EXPECT_GT(header.error().detail.size(), std::string("Format error decoding Jpeg: ").size());
}

// A file that ends early is damaged wherever it is cut, in its scan data too: libjpeg would fill the
// rows it did not get with grey and call that a picture. Only the end-of-image marker may be missing.
TEST(JpegDecoder, CutFilesAreRefused) {
    const Bytes file = gradient_jpeg();
    ASSERT_LT(start_of_scan(file), file.size());
    test_support::SweepRules rules;
    rules.decodes_whole_from = file.size() - 2;
    test_support::expect_cut_files_refused(JPEG, file, "photo.jpg", rules);
    // Cut inside its scan data, the file is named damaged.
    const Bytes half(file.begin(), file.begin() + static_cast<std::ptrdiff_t>((start_of_scan(file) + file.size()) / 2));
    EXPECT_EQ(test_support::refusal_behind_header(JPEG, half, {16, 16}), MSG_IMAGE_DAMAGED);

    for (const Coding coding : {Coding::Restarts, Coding::Progressive, Coding::ComponentScans, Coding::Arithmetic}) {
        SCOPED_TRACE(coding_name(coding));
        const Bytes coded = coded_jpeg(coding);
        test_support::SweepRules whole_without_end;
        if (coding != Coding::Arithmetic) whole_without_end.decodes_whole_from = coded.size() - 2;
        test_support::expect_cut_files_refused(JPEG, coded, "photo.jpg", whole_without_end);
        // Past the header every cut is worded as damage, also one inside a table between two scans.
        for (const std::size_t length : test_support::sweep_positions(coded.size() - 2, 160)) {
            if (length < first_scan_data(coded)) continue;
            SCOPED_TRACE(::testing::Message() << "cut to " << length);
            EXPECT_EQ(test_support::refusal_behind_header(JPEG, test_support::prefix(coded, length), {48, 32}),
                      MSG_IMAGE_DAMAGED);
        }
    }
}

// djpeg, browsers and every other reader show such a file whole: the last bits of the scan data
// are all there, only the two marker bytes after them are not.
TEST(JpegDecoder, AFileMissingOnlyItsEndMarkerIsWhole) {
    for (const Coding coding : {Coding::Baseline, Coding::Restarts, Coding::Progressive, Coding::ComponentScans}) {
        SCOPED_TRACE(coding_name(coding));
        const Bytes file = coded_jpeg(coding);
        ASSERT_EQ(file[file.size() - 2], 0xFF);
        ASSERT_EQ(file[file.size() - 1], 0xD9);
        const Rgba8Image want = libjpeg_pixels(file);
        for (const std::size_t missing : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << missing << " bytes missing");
            const auto decoded = decode_bytes(test_support::prefix(file, file.size() - missing), jpeg_decode);
            ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
            EXPECT_EQ(decoded->image, want);
        }
    }
}

// Every row of a file cut between two scans decodes, from the scans before the cut: a picture
// with less detail (or without colour), which is not the picture the file holds.
TEST(JpegDecoder, AFileCutBetweenItsScansIsDamaged) {
    for (const Coding coding : {Coding::Progressive, Coding::ComponentScans}) {
        SCOPED_TRACE(coding_name(coding));
        const Bytes file = coded_jpeg(coding);
        const std::vector<std::size_t> scans = scan_starts(file);
        ASSERT_GE(scans.size(), 3u);
        for (std::size_t i = 1; i < scans.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "cut before scan " << i + 1);
            EXPECT_EQ(test_support::refusal_behind_header(JPEG, test_support::prefix(file, scans[i]), {48, 32}),
                      MSG_IMAGE_DAMAGED);
        }
    }
    // In arithmetic-coded data the end of the data is no error, so a file that ends early there
    // cannot be told from a whole one: even one missing only its end marker is taken for damaged.
    const Bytes arithmetic = coded_jpeg(Coding::Arithmetic);
    const auto whole = decode_bytes(arithmetic, jpeg_decode);
    ASSERT_TRUE(whole.has_value()) << user_message(whole.error());
    EXPECT_EQ(whole->image, libjpeg_pixels(arithmetic));
    EXPECT_EQ(test_support::refusal_behind_header(JPEG, test_support::prefix(arithmetic, arithmetic.size() - 2), {48, 32}),
              MSG_IMAGE_DAMAGED);
}

TEST(JpegDecoder, DamagedFilesDecodeOrFailCleanly) {
    test_support::expect_damaged_files_decode_or_fail_cleanly(JPEG, gradient_jpeg(), "photo.jpg");
}

}  // namespace
