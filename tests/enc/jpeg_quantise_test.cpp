#include <gtest/gtest.h>

#include <string>

#include "enc/jpeg_quantise.h"
#include "jpeg_blocks_support.h"

using jpeg_support::Picture;
using jpeg_support::QuantisedImage;

TEST(QuantisedBlocks, ReadBackUnchangedFromTheWrittenStream) {
    struct Case {
        Picture picture;
        std::uint32_t width, height;
        int quality;
    };
    const Case cases[] = {
        {Picture::gradient, 1, 1, 50},   {Picture::noise, 7, 9, 78},      {Picture::noise, 7, 9, 90},
        {Picture::gradient, 33, 17, 20}, {Picture::shapes_on_white, 130, 70, 95}, {Picture::flat, 16, 16, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " q" + std::to_string(c.quality));
        const QuantisedImage q(jpeg_support::picture(c.picture, c.width, c.height), c.quality);
        const ScanScript script = choose_scan_script(q.blocks);
        const jpeg_support::ReadBlocks written = jpeg_support::blocks_of(q.blocks);
        const jpeg_support::ReadBlocks read = jpeg_support::read_blocks(q.write(&script));
        EXPECT_EQ(read.sizes, written.sizes);
        ASSERT_EQ(read.coefficients.size(), 3u);
        for (int comp = 0; comp < 3; ++comp) EXPECT_EQ(read.coefficients[comp], written.coefficients[comp]) << "component " << comp;
    }
}

// A flat colour is a DC value per block and nothing else, the same in every block, even in the
// blocks that pad a partial MCU at the right and bottom edges.
TEST(QuantisedBlocks, FlatColourIsOneDcValuePerComponent) {
    for (int quality : {30, 90}) {
        SCOPED_TRACE(quality);
        const QuantisedImage q(jpeg_support::picture(Picture::flat, 37, 21), quality);
        const jpeg_support::ReadBlocks blocks = jpeg_support::blocks_of(q.blocks);
        for (const std::vector<JCOEF>& comp : blocks.coefficients) {
            for (std::size_t i = 0; i < comp.size(); ++i) {
                if (i % 64 == 0) {
                    EXPECT_EQ(comp[i], comp[0]);
                } else {
                    ASSERT_EQ(comp[i], 0) << "coefficient " << i;
                }
            }
        }
    }
}
