#include "enc/jpeg_deringing.h"

#include <algorithm>
#include <array>

namespace {

constexpr float WHITE = 127.0f;
constexpr float BLACK = -128.0f;
// Samples within half a level of the range's ends were 255 or 0 before conversion.
constexpr float CLIP_MARGIN = 0.5f;
constexpr int SWEEPS = 24;

// Sample (x, y) with the block mirrored about its edges (index -1 is 0, 8 is 7), the extension
// that the DCT itself assumes.
float at(const std::span<float, 64> s, int x, int y) {
    x = x < 0 ? -x - 1 : x > 7 ? 15 - x : x;
    y = y < 0 ? -y - 1 : y > 7 ? 15 - y : y;
    return s[y * 8 + x];
}

}  // namespace

bool dering_clipped_block(std::span<float, 64> samples, float limit) {
    // +1: clipped at white, -1: clipped at black, 0: free.
    std::array<signed char, 64> clip{};
    int clipped = 0;
    for (int i = 0; i < 64; ++i) {
        clip[i] = samples[i] >= WHITE - CLIP_MARGIN ? 1 : samples[i] <= BLACK + CLIP_MARGIN ? -1 : 0;
        clipped += clip[i] != 0;
    }
    if (clipped == 0 || clipped == 64) return false;

    // Gauss-Seidel sweeps of the biharmonic equation over the clipped samples: the fill that
    // bends least, so that it carries the slopes of its surroundings on past the clip (a plain
    // average would stop flat at the range's end). Each value stays on its side of the range.
    for (int sweep = 0; sweep < SWEEPS; ++sweep) {
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                const int i = y * 8 + x;
                if (clip[i] == 0) continue;
                const float axis = at(samples, x - 1, y) + at(samples, x + 1, y) + at(samples, x, y - 1) + at(samples, x, y + 1);
                const float diagonal = at(samples, x - 1, y - 1) + at(samples, x + 1, y - 1) + at(samples, x - 1, y + 1) +
                                       at(samples, x + 1, y + 1);
                const float far = at(samples, x - 2, y) + at(samples, x + 2, y) + at(samples, x, y - 2) + at(samples, x, y + 2);
                const float v = (8.0f * axis - 2.0f * diagonal - far) / 20.0f;
                samples[i] = clip[i] > 0 ? std::clamp(v, WHITE, WHITE + limit) : std::clamp(v, BLACK - limit, BLACK);
            }
        }
    }
    return true;
}
