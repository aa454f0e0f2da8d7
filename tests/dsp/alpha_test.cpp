#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "dsp/alpha.h"
#include "support.h"

namespace {

using test_support::pixel_at;
using test_support::Rgba;
using test_support::rgba_text;

TEST(UnpremultiplyRgba, DividesByAlphaRoundingDownAndClamping) {
    struct Case {
        Rgba stored, straight;
    };
    const Case cases[] = {
        {{64, 32, 0, 128}, {127, 63, 0, 128}},        // 127.5 and 63.75 round down
        {{10, 20, 30, 0}, {0, 0, 0, 0}},              // no alpha: no colour, whatever was stored
        {{1, 2, 3, 255}, {1, 2, 3, 255}},             // opaque: unchanged
        {{255, 255, 255, 255}, {255, 255, 255, 255}},
        {{1, 1, 0, 1}, {255, 255, 0, 1}},
        {{200, 100, 50, 100}, {255, 255, 127, 100}},  // values above alpha clamp at 255
        {{254, 0, 127, 254}, {255, 0, 127, 254}},
        {{128, 64, 1, 129}, {253, 126, 1, 129}},
    };
    Rgba8Image image{static_cast<std::uint32_t>(std::size(cases)), 1, {}};
    for (const Case& c : cases) image.pixels.insert(image.pixels.end(), c.stored.begin(), c.stored.end());
    unpremultiply_rgba(image);
    ASSERT_EQ(image.pixels.size(), std::size(cases) * 4);
    for (std::uint32_t i = 0; i < image.width; ++i) {
        SCOPED_TRACE(rgba_text(cases[i].stored));
        EXPECT_EQ(pixel_at(image, i, 0), cases[i].straight) << rgba_text(pixel_at(image, i, 0));
    }
}

TEST(UnpremultiplyRgba, UndoesRoundedDownPremultiplicationWithinOneStep) {
    // Premultiplied as c x a / 255 rounded down, every colour comes back never above where it was
    // and less than one step of 255 / a (plus the rounding) below it.
    for (unsigned a = 1; a < 255; a += 7) {
        Rgba8Image image{256, 1, {}};
        for (unsigned c = 0; c < 256; ++c)
            image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(c * a / 255), 0, 0,
                                                     static_cast<std::uint8_t>(a)});
        unpremultiply_rgba(image);
        for (unsigned c = 0; c < 256; ++c) {
            SCOPED_TRACE(testing::Message() << "colour " << c << ", alpha " << a);
            const Rgba p = pixel_at(image, c, 0);
            EXPECT_LE(p[0], c);
            EXPECT_LT((c - p[0]) * a, 255 + a);
            EXPECT_EQ(p[3], a);
        }
    }
}

TEST(UnpremultiplyRgba, AnEmptyImageStaysEmpty) {
    Rgba8Image image{0, 0, {}};
    unpremultiply_rgba(image);
    EXPECT_TRUE(image.pixels.empty());
}

}  // namespace
