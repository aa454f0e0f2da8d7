#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tiffio.h>

#include "fmt/libtiff_glue.h"
#include "support.h"

namespace {

using test_support::put_le16;
using test_support::put_le32;

// A 100 x 100 RGB image written through the memory file, in one strip.
Bytes rgb_tiff() {
    TiffErrors errors;
    const TiffOpenOptionsPtr options = tiff_open_options(errors);
    TiffMemoryFile file;
    {
        const TiffPtr tif = open_memory_tiff(file, "w", options.get());
        EXPECT_NE(tif, nullptr);
        TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, 100);
        TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, 100);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, 100);
        std::vector<std::uint8_t> row(300, 7);
        for (std::uint32_t y = 0; y < 100; ++y) EXPECT_EQ(TIFFWriteScanline(tif.get(), row.data(), y, 0), 1);
    }
    EXPECT_TRUE(errors.first.empty()) << errors.first;
    return std::move(file.data);
}

// A 1 x 1 grey image whose directory also holds a tag libtiff does not know.
Bytes tiff_with_unknown_tag() {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    const Entry entries[] = {{256, 3, 1}, {257, 3, 1}, {258, 3, 8},   {259, 3, 1},
                             {262, 3, 1}, {273, 4, 0}, {277, 3, 1}, {278, 3, 1}, {279, 4, 1}, {65000, 3, 5}};
    const std::uint32_t strip_at = 8 + 2 + std::size(entries) * 12 + 4;
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    put_le16(out, std::size(entries));
    for (const Entry& e : entries) {
        put_le16(out, e.tag);
        put_le16(out, e.type);
        put_le32(out, 1);
        put_le32(out, e.tag == 273 ? strip_at : e.value);
    }
    put_le32(out, 0);
    out.push_back(200);
    return out;
}

// What libtiff reports reaches the handle's own record, never standard error: its first error,
// its first warning, and whether the cap on one allocation refused a buffer.
TEST(LibtiffGlue, KeepsTheFirstErrorAndWarningAndFlagsARefusedAllocation) {
    testing::internal::CaptureStderr();
    {
        TiffMemoryFile file{tiff_with_unknown_tag(), 0};
        TiffErrors errors;
        const TiffOpenOptionsPtr options = tiff_open_options(errors);
        const TiffPtr tif = open_memory_tiff(file, "r", options.get());
        ASSERT_NE(tif, nullptr);
        EXPECT_NE(errors.first_warning.find("65000"), std::string::npos) << errors.first_warning;
        EXPECT_TRUE(errors.first.empty()) << errors.first;
        EXPECT_FALSE(errors.allocation_refused);
    }
    {
        // The handle itself fits under the cap; the RGBA reader's buffer for a strip does not.
        TiffMemoryFile file{rgb_tiff(), 0};
        TiffErrors errors;
        const TiffOpenOptionsPtr options = tiff_open_options(errors, 4096);
        const TiffPtr tif = open_memory_tiff(file, "r", options.get());
        ASSERT_NE(tif, nullptr);
        EXPECT_FALSE(errors.allocation_refused);
        std::vector<std::uint32_t> raster(100 * 100);
        EXPECT_EQ(TIFFReadRGBAImage(tif.get(), 100, 100, raster.data(), 1), 0);
        EXPECT_TRUE(errors.allocation_refused);
        EXPECT_FALSE(errors.first.empty());
    }
    {
        // Without a cap the same read succeeds.
        TiffMemoryFile file{rgb_tiff(), 0};
        TiffErrors errors;
        const TiffOpenOptionsPtr options = tiff_open_options(errors);
        const TiffPtr tif = open_memory_tiff(file, "r", options.get());
        ASSERT_NE(tif, nullptr);
        std::vector<std::uint32_t> raster(100 * 100);
        EXPECT_EQ(TIFFReadRGBAImage(tif.get(), 100, 100, raster.data(), 1), 1);
        EXPECT_EQ(TIFFGetR(raster[0]), 7u);
        EXPECT_FALSE(errors.allocation_refused);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
