/*
 * Turns premultiplied RGBA into straight alpha, one pixel (four bytes) at a time, in place.
 */
#include "dsp/alpha.h"

#include <algorithm>

void unpremultiply_rgba(Rgba8Image& image) {
    std::uint8_t* p = image.pixels.data();
    const std::uint8_t* end = p + image.pixels.size();
    for (; p != end; p += 4) {
        const unsigned a = p[3];
        if (a == 255) continue;
        if (a == 0) {
            p[0] = p[1] = p[2] = 0;
            continue;
        }
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::min(255u, p[c] * 255u / a));
    }
}
