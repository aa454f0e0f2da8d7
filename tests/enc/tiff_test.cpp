/*
 * Tests the two TIFF writers. The LZW writer is read back through libtiff and its tags and every
 * pixel are compared; a smooth image must stay under a size bound, and a libtiff failure must
 * reach the caller as the error message rather than stderr. The JPEG wrapper is checked byte for
 * byte by expect_tiff_layout. That helper recomputes every offset of the little-endian container
 * from the stream length: the header, the stream, an optional pad byte, one 14-entry directory,
 * then the bits-per-sample and resolution values stored after the directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include <tiffio.h>

#include "enc/jpeg.h"
#include "enc/tiff.h"
#include "image/messages.h"
#include "support.h"

namespace {

struct TiffFree {
    // Lets unique_ptr close the libtiff handle on every exit path, including an ASSERT that
    // returns early.
    void operator()(TIFF* p) const { TIFFClose(p); }
};

// Little-endian reads, matching the "II" byte order the wrapper writes; each helper reads 2 or 4
// bytes starting at at.
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Checks the whole container around a stream of length L for an image of width x height.
void expect_tiff_layout(const Bytes& tiff, const Bytes& jpeg, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t length = static_cast<std::uint32_t>(jpeg.size());
    // The directory starts right after the 8-byte header and the stream, rounded up to an even
    // offset. L = 5 gives 13, so dir = 14 with a pad byte at 13; L = 6 also gives dir = 14, with
    // no pad.
    const std::uint32_t dir = (8 + length) % 2 == 0 ? 8 + length : 9 + length;
    // 198 is the 2-byte entry count, plus 14 entries of 12 bytes, plus a 4-byte next-directory
    // offset (174 so far). Then come 6 bytes of bits-per-sample, a 2-byte filler and two 8-byte
    // rationals. For L = 5 the file is 14 + 198 = 212 bytes.
    ASSERT_EQ(tiff.size(), std::size_t{dir} + 198);
    EXPECT_EQ(tiff[0], 0x49);
    EXPECT_EQ(tiff[1], 0x49);
    EXPECT_EQ(u16_at(tiff, 2), 42);
    EXPECT_EQ(u32_at(tiff, 4), dir);
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), tiff.begin() + 8));
    // The pad byte exists only when the stream length is odd, and it must be zero.
    if (dir == 9 + length) {
        EXPECT_EQ(tiff[8 + length], 0);
    }

    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    // Standard TIFF tags in ascending order: width, height, bits per sample (3 SHORTs at dir +
    // 174), compression 7 (JPEG) and photometric 6 (YCbCr). Then one strip at offset 8 covering
    // every row with byte count L, 3 samples, X and Y resolution as RATIONALs after the directory,
    // unit 2 (inch), and a JPEG interchange offset and length pointing at the same stream. Type 3
    // is SHORT, 4 LONG, 5 RATIONAL.
    const Entry expected[] = {
        {256, 4, 1, width},      {257, 4, 1, height}, {258, 3, 3, dir + 174},  {259, 3, 1, 7},
        {262, 3, 1, 6},          {273, 4, 1, 8},      {277, 3, 1, 3},          {278, 4, 1, height},
        {279, 4, 1, length},     {282, 5, 1, dir + 182}, {283, 5, 1, dir + 190}, {296, 3, 1, 2},
        {513, 4, 1, 8},          {514, 4, 1, length},
    };
    EXPECT_EQ(u16_at(tiff, dir), 14);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i + 1));
        // Each entry is 12 bytes after the 2-byte count: tag, type, count, then the value itself
        // or an offset to it.
        const std::size_t at = dir + 2 + i * 12;
        EXPECT_EQ(u16_at(tiff, at), expected[i].tag);
        EXPECT_EQ(u16_at(tiff, at + 2), expected[i].type);
        EXPECT_EQ(u32_at(tiff, at + 4), expected[i].count);
        EXPECT_EQ(u32_at(tiff, at + 8), expected[i].value);
    }
    // A zero next-directory offset means the file holds exactly one image.
    EXPECT_EQ(u32_at(tiff, dir + 170), 0u);
    EXPECT_EQ(u16_at(tiff, dir + 174), 8);
    EXPECT_EQ(u16_at(tiff, dir + 176), 8);
    EXPECT_EQ(u16_at(tiff, dir + 178), 8);
    // Filler that keeps the rationals at dir + 182, an even offset.
    EXPECT_EQ(u16_at(tiff, dir + 180), 0);
    // Both resolutions are 72/1.
    for (std::size_t at : {dir + 182u, dir + 190u}) {
        EXPECT_EQ(u32_at(tiff, at), 72u);
        EXPECT_EQ(u32_at(tiff, at + 4), 1u);
    }
}

}  // namespace

TEST(LosslessTiff, TagsAndExactPixelsReadBack) {
    // Tall enough for several strips, so the directory has offsets patched after the data.
    const Rgba8Image image = test_support::alpha_levels_image(37, 130);
    const Rgba8Image original = image;
    const auto tiff = encode_lossless_tiff(image);
    ASSERT_TRUE(tiff.has_value()) << user_message(tiff.error());
    EXPECT_EQ(image, original);  // the in-place predictor never touches the caller's pixels

    const test_support::TempDir dir;
    const auto path = dir / "out.tiff";
    test_support::write_file(path, *tiff);
    // The file goes through disk because TIFFOpen takes a path.
    const std::unique_ptr<TIFF, TiffFree> tif(TIFFOpen(path.c_str(), "r"));
    ASSERT_NE(tif, nullptr);
    std::uint32_t width = 0, height = 0, rows_per_strip = 0;
    std::uint16_t compression = 0, predictor = 0, samples = 0, bits = 0, photometric = 0, planar = 0;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_COMPRESSION, &compression));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_PREDICTOR, &predictor));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_PLANARCONFIG, &planar));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip));
    // EXTRASAMPLES yields a count and a pointer into libtiff's own array, which is only read while
    // tif is open.
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra));
    EXPECT_EQ(width, 37u);
    EXPECT_EQ(height, 130u);
    // Compression 5 is LZW and predictor 2 is horizontal differencing, so each row is stored as
    // byte differences before LZW.
    EXPECT_EQ(compression, 5);
    EXPECT_EQ(predictor, 2);
    EXPECT_EQ(samples, 4);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
    EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
    ASSERT_EQ(extra_count, 1);
    // Alpha is declared unassociated, so colour values are not premultiplied.
    EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA);
    EXPECT_GT(TIFFNumberOfStrips(tif.get()), 1u);
    EXPECT_EQ(TIFFNumberOfDirectories(tif.get()), 1u);

    Bytes pixels(image.pixels.size());
    for (std::uint32_t y = 0; y < height; ++y) {
        // TIFFReadScanline returns 1 on success; each row is 37 pixels of 4 bytes, written at its
        // own offset in pixels.
        ASSERT_EQ(TIFFReadScanline(tif.get(), pixels.data() + std::size_t{y} * 37 * 4, y, 0), 1) << "row " << y;
    }
    // Exact equality, alpha included, is what makes the encoding lossless.
    EXPECT_EQ(pixels, image.pixels);
}

TEST(LosslessTiff, SmoothImageCompresses) {
    const Rgba8Image image = test_support::make_image(256, 64, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y * 4);
        p[2] = static_cast<std::uint8_t>(255 - x);
        p[3] = 255;
    });
    const auto tiff = encode_lossless_tiff(image);
    ASSERT_TRUE(tiff.has_value()) << user_message(tiff.error());
    // 256 x 64 x 4 = 65536 raw bytes, so the file must stay under 8192. With horizontal
    // differencing each row becomes nearly constant deltas, which LZW packs tightly.
    EXPECT_LT(tiff->size(), image.pixels.size() / 8);
}

TEST(LosslessTiff, LibraryErrorBecomesTheMessageAndPrintsNothing) {
    // A zero-width image makes libtiff fail because its scanline size is zero.
    const Rgba8Image empty_rows{0, 5, {}};
    // Captures stderr to show that nothing was printed: the library's error text must go into the
    // returned error instead.
    testing::internal::CaptureStderr();
    const auto failed = encode_lossless_tiff(empty_rows);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ErrorKind::Library);
    const std::string message = user_message(failed.error());
    EXPECT_TRUE(message.starts_with(MSG_PROCESSING_FAILED_DETAIL_PREFIX)) << message;
    EXPECT_NE(message.find("scanline size is zero"), std::string::npos) << message;
    EXPECT_EQ(printed, "");
}

TEST(JpegTiff, LayoutForOddAndEvenStreamLengths) {
    // Odd and even lengths cover both the padded and the unpadded directory positions.
    for (std::size_t length : {5u, 6u, 1u, 2u}) {
        SCOPED_TRACE("L = " + std::to_string(length));
        Bytes jpeg(length);
        // Distinct byte values expose any shifted or reordered copy of the stream. The bytes are
        // not a real JPEG, so the layout is checked apart from content.
        for (std::size_t i = 0; i < length; ++i) jpeg[i] = static_cast<std::uint8_t>(0xA0 + i);
        const Bytes tiff = wrap_jpeg_in_tiff(jpeg, 300, 200);
        expect_tiff_layout(tiff, jpeg, 300, 200);
    }
}

TEST(JpegTiff, OnePixelImage) {
    // A real encoded stream at the smallest size, so width and height entries of 1 are checked as
    // well.
    const auto jpeg = encode_jpeg(test_support::solid_image(1, 1, 1, 2, 3, 4), 95);
    ASSERT_TRUE(jpeg.has_value()) << user_message(jpeg.error());
    const Bytes tiff = wrap_jpeg_in_tiff(*jpeg, 1, 1);
    expect_tiff_layout(tiff, *jpeg, 1, 1);
}
