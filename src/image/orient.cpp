/*
 * Turns an image upright for an EXIF orientation value. The three cases that keep the sides (2..4)
 * work in place. The four that swap the sides (5..8) build a new image through transposed. Pixels
 * move as whole 4-byte RGBA words through memcpy, which has no alignment requirement. Any other
 * value, 1 included, returns the image unchanged.
 */
#include "image/orient.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/memory.h"

namespace {

inline std::uint32_t load_pixel(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store_pixel(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

inline void swap_pixels(std::uint8_t* a, std::uint8_t* b) {
    const std::uint32_t t = load_pixel(a);
    store_pixel(a, load_pixel(b));
    store_pixel(b, t);
}

void mirror_rows(Rgba8Image& image) {
    const std::size_t stride = std::size_t{image.width} * 4;
    for (std::size_t y = 0; y < image.height; ++y) {
        std::uint8_t* row = image.pixels.data() + y * stride;
        // The indices meet in the middle and a centre pixel stays put: for width 5 the pairs
        // swapped are (0,4) and (1,3).
        for (std::size_t l = 0, r = image.width; l + 1 < r; ++l, --r) swap_pixels(row + l * 4, row + (r - 1) * 4);
    }
}

void rotate_180(Rgba8Image& image) {
    std::uint8_t* p = image.pixels.data();
    // A 180° turn is the whole pixel sequence reversed, so the same two-index walk runs over every
    // pixel at once.
    for (std::size_t l = 0, r = std::size_t{image.width} * image.height; l + 1 < r; ++l, --r)
        swap_pixels(p + l * 4, p + (r - 1) * 4);
}

void mirror_columns(Rgba8Image& image) {
    const std::size_t stride = std::size_t{image.width} * 4;
    std::uint8_t* p = image.pixels.data();
    for (std::size_t t = 0, b = image.height; t + 1 < b; ++t, --b)
        std::swap_ranges(p + t * stride, p + (t + 1) * stride, p + (b - 1) * stride);
}

// Builds the image with swapped sides, where destination (x, y) takes source `source_of(x, y)`.
// Walks the destination in square tiles so the column reads of the source stay in cache.
template <class SourceOf>
Rgba8Image transposed(const Rgba8Image& image, SourceOf source_of) {
    constexpr std::size_t TILE = 64;
    Rgba8Image out;
    out.width = image.height;
    out.height = image.width;
    // The byte count is unchanged, since width times height is the same after the swap; resize
    // then fills the reserved capacity.
    out.pixels = bytes_with_capacity(image.pixels.size());  // huge pages where the system gives them
    out.pixels.resize(image.pixels.size());
    const std::size_t src_width = image.width, dst_width = out.width, dst_height = out.height;
    const std::uint8_t* src = image.pixels.data();
    std::uint8_t* dst = out.pixels.data();
    for (std::size_t ty = 0; ty < dst_height; ty += TILE) {
        const std::size_t y_end = std::min(ty + TILE, dst_height);
        for (std::size_t tx = 0; tx < dst_width; tx += TILE) {
            const std::size_t x_end = std::min(tx + TILE, dst_width);
            for (std::size_t y = ty; y < y_end; ++y)
                for (std::size_t x = tx; x < x_end; ++x) {
                    const auto [sx, sy] = source_of(x, y);
                    store_pixel(dst + (y * dst_width + x) * 4, load_pixel(src + (sy * src_width + sx) * 4));
                }
        }
    }
    return out;
}

struct Point {
    std::size_t x, y;
};

}  // namespace

Rgba8Image apply_orientation(Rgba8Image image, int orientation) {
    const std::size_t w = image.width, h = image.height;
    switch (orientation) {
        case 2: mirror_rows(image); return image;
        case 3: rotate_180(image); return image;
        case 4: mirror_columns(image); return image;
        case 5: return transposed(image, [](std::size_t x, std::size_t y) { return Point{y, x}; });
        // Example with a source 3 wide and 2 high: the output is 2 wide and 3 high, and
        // destination (0,0) takes source (0,1), the bottom-left pixel. That is a quarter turn
        // clockwise.
        case 6: return transposed(image, [h](std::size_t x, std::size_t y) { return Point{y, h - 1 - x}; });
        case 7:
            return transposed(image, [w, h](std::size_t x, std::size_t y) { return Point{w - 1 - y, h - 1 - x}; });
        case 8: return transposed(image, [w](std::size_t x, std::size_t y) { return Point{w - 1 - y, x}; });
        // Orientation 1 and any value outside 1..8 leave the pixels as decoded.
        default: return image;
    }
}
