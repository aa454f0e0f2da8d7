#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include "enc/jpeg_dct.h"
#include "enc/jpeg_deringing.h"
#include "enc/jpeg_tables.h"

namespace {

using Block = std::array<float, 64>;

constexpr float LIMIT = 32.0f;

// Level-shifted test blocks: dark strokes on white, a white highlight in a slope, bright detail
// on black, and blocks deringing must leave alone.
Block make(int kind) {
    Block b{};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            float v = 0;
            switch (kind) {
                case 0: v = (x == 3 || x == 4) ? -100.0f : 127.0f; break;          // stroke on white
                case 1: v = std::min(127.0f, 60.0f + 25.0f * x - 10.0f * y); break;  // highlight on a slope
                case 2: v = (x + y == 7) ? 90.0f : -128.0f; break;                 // bright line on black
                case 3: v = 20.0f * x - 70.0f; break;                              // nothing clipped
                case 4: v = 127.0f; break;                                         // all white
            }
            b[y * 8 + x] = v;
        }
    }
    return b;
}

constexpr const char* NAMES[] = {"stroke on white", "highlight on a slope", "line on black", "unclipped", "all white"};

// The decoded block after plain rounding at the steps, clipped to the sample range as a decoder does.
Block decoded(const Block& samples, const std::array<float, 64>& steps) {
    Block coef{};
    forward_dct(samples, coef);
    for (int i = 0; i < 64; ++i) coef[i] = std::round(coef[i] / steps[i]) * steps[i];
    Block out{};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v) {
                for (int u = 0; u < 8; ++u) {
                    const double cu = u == 0 ? std::sqrt(0.125) : 0.5, cv = v == 0 ? std::sqrt(0.125) : 0.5;
                    sum += cu * cv * coef[v * 8 + u] * std::cos((2 * x + 1) * u * std::numbers::pi / 16) *
                           std::cos((2 * y + 1) * v * std::numbers::pi / 16);
                }
            }
            out[y * 8 + x] = std::clamp(static_cast<float>(std::round(sum)), -128.0f, 127.0f);
        }
    }
    return out;
}

double squared_error(const Block& a, const Block& b) {
    double e = 0;
    for (int i = 0; i < 64; ++i) e += (a[i] - b[i]) * (a[i] - b[i]);
    return e;
}

}  // namespace

TEST(Deringing, MovesOnlyClippedSamplesAndOnlyOutwardWithinTheLimit) {
    for (int kind = 0; kind < 5; ++kind) {
        SCOPED_TRACE(NAMES[kind]);
        const Block original = make(kind);
        Block b = original;
        const bool changed = dering_clipped_block(b, LIMIT);
        EXPECT_EQ(changed, kind <= 2);
        for (int i = 0; i < 64; ++i) {
            if (original[i] >= 127.0f) {
                EXPECT_GE(b[i], 127.0f) << i;
                EXPECT_LE(b[i], 127.0f + LIMIT) << i;
            } else if (original[i] <= -128.0f) {
                EXPECT_LE(b[i], -128.0f) << i;
                EXPECT_GE(b[i], -128.0f - LIMIT) << i;
            } else {
                EXPECT_EQ(b[i], original[i]) << i;
            }
        }
        if (kind <= 2) {
            // Something did go past the range: the block is not just left at the clip.
            float furthest = 0;
            for (int i = 0; i < 64; ++i) furthest = std::max(furthest, std::max(b[i] - 127.0f, -128.0f - b[i]));
            EXPECT_GT(furthest, 1.0f);
        }
    }
}

// What the viewer sees after quantisation and the decoder's clipping comes closer to the
// original when the clipped samples overshoot.
TEST(Deringing, DecodedBlockRingsLessAtCoarseSteps) {
    for (int quality : {30, 50, 78}) {
        const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
        std::array<float, 64> steps{};
        for (int i = 0; i < 64; ++i) steps[i] = static_cast<float>(std::max(1L, (TUNED_QUANT_TABLE[i] * long{scale} + 50) / 100));
        for (int kind = 0; kind <= 2; ++kind) {
            SCOPED_TRACE(std::string(NAMES[kind]) + " q" + std::to_string(quality));
            const Block original = make(kind);
            Block deringed = original;
            dering_clipped_block(deringed, LIMIT);
            EXPECT_LT(squared_error(decoded(deringed, steps), original), squared_error(decoded(original, steps), original));
        }
    }
}
