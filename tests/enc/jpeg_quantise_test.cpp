#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

// Whole-level samples put the DC of a flat area exactly halfway between two steps where the DC step
// is 16 (quality 50) and the level is odd. Such a tie goes the same way in every block row, whatever
// the rows hold beside it: here each block row ends in a grey of its own.
TEST(QuantisedBlocks, FlatAreaOnAHalfStepKeepsOneDcInEveryBlockRow) {
    constexpr std::uint32_t width = 128, height = 256, flat_width = 64;
    std::mt19937 random(3);
    std::vector<std::uint8_t> row_grey(height / 8);
    for (std::uint8_t& grey : row_grey) grey = static_cast<std::uint8_t>(random());
    Rgba8Image image{width, height, Bytes(std::size_t{width} * height * 4, 255)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t level = x < flat_width ? 105 : row_grey[y / 8];
            std::fill_n(&image.pixels[(std::size_t{y} * width + x) * 4], 3, level);
        }
    }
    const QuantisedImage q(image, 50);
    ASSERT_EQ(q.cinfo.quant_tbl_ptrs[q.blocks.components[0].table]->quantval[0], 16);
    const ComponentBlocks& luma = q.blocks.components[0];
    std::vector<int> values;
    for (JDIMENSION row = 0; row < luma.height; ++row)
        for (JDIMENSION bx = 0; bx < flat_width / 8; ++bx) values.push_back(luma.rows[row][bx][0]);
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    EXPECT_EQ(*low, *high);
}
