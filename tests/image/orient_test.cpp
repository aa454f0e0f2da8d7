/*
 * Checks apply_orientation against the eight orientation codes using images whose pixels carry
 * their own stored index, so each output can be read back as a map of where every source pixel
 * went. numbered builds such images and numbers reads the indices back. shown_at gives the stored
 * index an orientation should put at each displayed position, and the last test compares it with
 * every output pixel. Codes outside 1 to 8 are expected to leave the image unchanged, and codes 1
 * to 4 are expected to reuse the moved-in buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "image/orient.h"

namespace {

// A w x h image whose pixel (x, y) holds the number y * w + x.
Rgba8Image numbered(std::uint32_t w, std::uint32_t h) {
    Rgba8Image image{w, h, Bytes(std::size_t{w} * h * 4)};
    // Each index i is copied as four raw bytes into one RGBA pixel in host byte order; numbers
    // copies them back the same way, so the byte order cancels out.
    for (std::uint32_t i = 0; i < w * h; ++i) std::memcpy(&image.pixels[std::size_t{i} * 4], &i, 4);
    return image;
}

std::vector<std::uint32_t> numbers(const Rgba8Image& image) {
    std::vector<std::uint32_t> out(std::size_t{image.width} * image.height);
    // Copies width * height * 4 bytes, so it relies on pixels holding at least that many.
    std::memcpy(out.data(), image.pixels.data(), out.size() * 4);
    return out;
}

// The stored pixel (of a w x h image) that orientation o shows at displayed (x, y).
std::uint32_t shown_at(int o, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
    // Numbers a stored position in the source's row-major order, always with the source width w,
    // even when the output is transposed.
    const auto at = [&](std::uint32_t sx, std::uint32_t sy) { return sy * w + sx; };
    switch (o) {
        case 2: return at(w - 1 - x, y);
        case 3: return at(w - 1 - x, h - 1 - y);
        case 4: return at(x, h - 1 - y);
        // Codes 5 to 8 swap the axes, so displayed x walks stored rows. For example, code 6 on the
        // 3 x 2 source at displayed (0, 0) gives at(0, 1) = 3, the first entry of its case below.
        case 5: return at(y, x);
        case 6: return at(y, h - 1 - x);
        case 7: return at(w - 1 - y, h - 1 - x);
        case 8: return at(w - 1 - y, x);
        // Code 1 and any unknown code fall here and map each pixel to itself.
        default: return at(x, y);
    }
}

}  // namespace

TEST(ApplyOrientation, MirrorsAndTurnsForEachOrientation) {
    // Source 3 x 2:  0 1 2
    //                3 4 5
    struct Case {
        int orientation;
        std::uint32_t width, height;
        std::vector<std::uint32_t> pixels;
    };
    // Traced for code 8 on the 2 x 3 output: (0, 0) is at(2, 0) = 2, and (1, 0) is at(2, 1) = 5,
    // which gives {2, 5, 1, 4, 0, 3}.
    const Case cases[] = {
        {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
        {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
        {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}}, {0, 3, 2, {0, 1, 2, 3, 4, 5}},
        {9, 3, 2, {0, 1, 2, 3, 4, 5}}, {-1, 3, 2, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const Rgba8Image out = apply_orientation(numbered(3, 2), c.orientation);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(numbers(out), c.pixels);
    }
}

TEST(ApplyOrientation, MirrorsAndHalfTurnKeepTheBuffer) {
    // The mirrors and the half turn (3) keep both sides, so they can work within the same bytes;
    // comparing the data pointer after the move shows that no new buffer was made.
    for (int orientation : {1, 2, 3, 4, 0}) {
        SCOPED_TRACE(orientation);
        Rgba8Image image = numbered(5, 3);
        const std::uint8_t* buffer = image.pixels.data();
        const Rgba8Image out = apply_orientation(std::move(image), orientation);
        EXPECT_EQ(out.pixels.data(), buffer);
    }
}

// Single rows and columns, odd and even sides, and 130 x 67, which spans several 64-pixel tiles
// with ragged edges both ways.
TEST(ApplyOrientation, EveryPixelLandsWhereTheOrientationShowsIt) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {1, 4}, {4, 1}, {2, 2}, {5, 3}, {130, 67}};
    for (const auto& [w, h] : sizes)
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " orientation " << orientation);
            const Rgba8Image out = apply_orientation(numbered(w, h), orientation);
            // Codes 5 to 8 transpose the image, so the output's sides are swapped.
            const bool swapped = orientation >= 5;
            ASSERT_EQ(out.width, swapped ? h : w);
            ASSERT_EQ(out.height, swapped ? w : h);
            ASSERT_EQ(out.pixels.size(), std::size_t{w} * h * 4);
            const auto got = numbers(out);
            for (std::uint32_t y = 0; y < out.height; ++y)
                for (std::uint32_t x = 0; x < out.width; ++x)
                    ASSERT_EQ(got[std::size_t{y} * out.width + x], shown_at(orientation, w, h, x, y)) << x << "," << y;
        }
}
