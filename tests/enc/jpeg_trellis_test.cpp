/*
 * Tests trellis quantisation of JPEG blocks by comparing its choices with plain rounding. Each
 * test builds level-shifted sample blocks and runs them through forward_dct. It scales the
 * quantisation table by quality and packs coefficients, steps and inverse steps into a DctBlock.
 * The AC and DC passes are then run under a rate model built from made-up code lengths. The AC
 * tests check cost, range and sign against rounding and check how block_lambda falls with energy;
 * the DC test replays the same cost by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "enc/jpeg_dct.h"
#include "enc/jpeg_tables.h"
#include "enc/jpeg_trellis.h"

namespace {

// Level-shifted 8x8 samples of small test blocks.
std::array<float, 64> block_samples(int kind) {
    std::array<float, 64> s{};
    // A fixed seed makes the noise block the same on every call, so each test sees identical
    // inputs.
    std::mt19937 rng(3);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            float v = 0;
            switch (kind) {
                case 0: v = 17; break;                                           // flat
                case 1: v = x < 3 ? -90.0f : 60.0f; break;                        // vertical edge
                case 2: v = static_cast<float>(rng() % 200) - 100.0f; break;      // noise
                case 3: v = (x + y < 6) ? 127.0f : 127.0f - 25.0f * (x + y - 5); break;  // clipped white
                case 4: v = 40.0f * std::sin(x * 0.9f) + 3.0f * y; break;         // smooth texture
            }
            // Clamping keeps every sample in the level-shifted range -128..127. For example, the
            // clipped-white ramp at x+y=13 gives 127-25*8 = -73.
            s[y * 8 + x] = std::max(-128.0f, std::min(127.0f, v));
        }
    }
    return s;
}

constexpr const char* BLOCK_NAMES[] = {"flat", "edge", "noise", "clipped white", "texture"};

std::array<float, 64> steps_for(int quality) {
    // Quality is mapped to a percentage scale: quality 30 gives 5000/30 = 166, 50 gives 100, and
    // 78 gives 200-156 = 44.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::array<float, 64> steps{};
    // Each step is rounded to the nearest of (entry*scale+50)/100 and clamped to 1..32767. A table
    // entry of 16 at quality 78 becomes (16*44+50)/100 = 7.
    for (int i = 0; i < 64; ++i) steps[i] = static_cast<float>(std::max(1L, std::min(32767L, (TUNED_QUANT_TABLE[i] * long{scale} + 50) / 100)));
    return steps;
}

std::array<float, 64> inverse_of(const std::array<float, 64>& steps) {
    std::array<float, 64> inv{};
    // Steps are at least 1 after the clamp in steps_for, so the division never sees zero.
    for (int i = 0; i < 64; ++i) inv[i] = 1.0f / steps[i];
    return inv;
}

// A rate model with plausible code lengths: short for small runs and sizes, long otherwise.
TrellisRates model_rates() {
    CodeLengths ac{}, dc{};
    for (int run = 0; run < 16; ++run)
        for (int size = 1; size <= 10; ++size) ac[run << 4 | size] = static_cast<std::uint8_t>(std::min(16, 2 + run / 2 + size));
    // In JPEG's run/size coding, 0x00 is end-of-block and 0xF0 is a run of sixteen zeros; both get
    // fixed lengths outside the loop.
    ac[0x00] = 4;
    ac[0xF0] = 11;
    // DC lengths cover sizes 0..11, growing by one bit every two sizes.
    for (int size = 0; size <= 11; ++size) dc[size] = static_cast<std::uint8_t>(2 + size / 2);
    return trellis_rates(ac, dc);
}

std::array<std::int16_t, 64> rounded(const DctBlock& b) {
    std::array<std::int16_t, 64> out{};
    // The loop starts at 1, so the DC entry stays 0 and only AC values are compared. lround sends
    // halves away from zero.
    for (int i = 1; i < 64; ++i) out[i] = static_cast<std::int16_t>(std::lround(b.coef[i] / b.step[i]));
    return out;
}

}  // namespace

// The rounded block is one of the trellis's candidates, so its cost rate + lambda x distortion is
// never beaten the other way: any distortion the trellis adds is paid for by bits it saves.
TEST(TrellisAc, AddsDistortionOnlyAsFarAsItsLambdaBuysBits) {
    const TrellisRates rates = model_rates();
    for (int quality : {30, 50, 78, 90}) {
        const std::array<float, 64> steps = steps_for(quality);
        for (int kind = 0; kind < 5; ++kind) {
            std::array<float, 64> coef{};
            forward_dct(block_samples(kind), coef);
            const std::array<float, 64> inv = inverse_of(steps);
            const DctBlock block{coef, steps, inv};
            // The last lambda is the per-block value, so both fixed and adaptive lambdas are
            // covered.
            for (float lambda : {0.5f, 4.0f, 19.0f, block_lambda(block, 19.0f, 1448.0f)}) {
                SCOPED_TRACE(std::string(BLOCK_NAMES[kind]) + " q" + std::to_string(quality) + " lambda " + std::to_string(lambda));
                std::array<std::int16_t, 64> chosen{};
                trellis_quantise_ac(block, lambda, rates, chosen);
                const std::array<std::int16_t, 64> plain = rounded(block);
                const RateDistortion t = ac_rate_distortion(block, rates, chosen);
                const RateDistortion r = ac_rate_distortion(block, rates, plain);
                EXPECT_LE(t.bits + lambda * t.distortion, r.bits + lambda * r.distortion + 1e-3);
                // This is the same inequality divided by lambda, which is positive here. It bounds
                // the extra distortion by the bits saved per unit of lambda.
                EXPECT_LE(t.distortion, r.distortion + (r.bits - t.bits) / lambda + 1e-3);
            }
        }
    }
}

TEST(TrellisAc, KeepsEveryValueWithinOneStepBelowRoundingAndItsSign) {
    const TrellisRates rates = model_rates();
    const std::array<float, 64> steps = steps_for(78);
    for (int kind = 0; kind < 5; ++kind) {
        SCOPED_TRACE(BLOCK_NAMES[kind]);
        std::array<float, 64> coef{};
        forward_dct(block_samples(kind), coef);
        const std::array<float, 64> inv = inverse_of(steps);
        const DctBlock block{coef, steps, inv};
        std::array<std::int16_t, 64> chosen{};
        // A sentinel value in the DC slot shows whether the AC pass writes outside indices 1..63.
        chosen[0] = 1234;
        trellis_quantise_ac(block, 30.0f, rates, chosen);
        EXPECT_EQ(chosen[0], 1234);  // the DC is not the AC pass's business
        const std::array<std::int16_t, 64> plain = rounded(block);
        for (int i = 1; i < 64; ++i) {
            const int v = chosen[i], r = plain[i];
            // Each value may only be zero, the rounded value, or one step nearer zero. For r = -3,
            // that allows -3, -2 or 0.
            EXPECT_TRUE(v == 0 || v == r || v == (r > 0 ? r - 1 : r + 1)) << "coefficient " << i << ": " << v << " vs " << r;
            // A non-negative product means no coefficient ever flips sign.
            EXPECT_GE(v * r, 0) << "coefficient " << i;
        }
    }
}

// With distortion all that counts, the trellis is plain rounding.
TEST(TrellisAc, HugeLambdaIsPlainRounding) {
    const TrellisRates rates = model_rates();
    for (int kind = 0; kind < 5; ++kind) {
        SCOPED_TRACE(BLOCK_NAMES[kind]);
        std::array<float, 64> coef{};
        forward_dct(block_samples(kind), coef);
        const std::array<float, 64> steps = steps_for(90);
        const std::array<float, 64> inv = inverse_of(steps);
        const DctBlock block{coef, steps, inv};
        std::array<std::int16_t, 64> chosen{};
        // At lambda 1e9, any saved bit is worth far less than the smallest distortion change.
        trellis_quantise_ac(block, 1e9f, rates, chosen);
        const std::array<std::int16_t, 64> plain = rounded(block);
        for (int i = 1; i < 64; ++i) EXPECT_EQ(chosen[i], plain[i]) << "coefficient " << i;
    }
}

TEST(TrellisAc, LambdaFallsWithBlockEnergy) {
    const std::array<float, 64> steps = steps_for(50);
    float previous = 1e9f;
    // Flat has no AC energy at all, so its lambda is the largest of the three.
    for (int kind : {0, 4, 1}) {  // flat, texture, edge: rising AC energy
        std::array<float, 64> coef{};
        forward_dct(block_samples(kind), coef);
        const std::array<float, 64> inv = inverse_of(steps);
        const float lambda = block_lambda(DctBlock{coef, steps, inv}, 19.0f, 1448.0f);
        EXPECT_LT(lambda, previous) << BLOCK_NAMES[kind];
        EXPECT_GT(lambda, 0.0f);
        previous = lambda;
    }
}

TEST(TrellisDc, PicksFloorOrCeilingAndNeverCostsMoreThanRounding) {
    const TrellisRates rates = model_rates();
    std::mt19937 rng(9);
    for (float lambda : {0.2f, 2.0f, 20.0f, 1e9f}) {
        SCOPED_TRACE(lambda);
        std::vector<float> dc(40);
        float walk = 0;
        // The DC values form a random walk with each move in -100..99, so neighbouring differences
        // vary in size.
        for (float& d : dc) d = (walk += static_cast<float>(rng() % 200) - 100.0f);
        const std::vector<float> lambdas(dc.size(), lambda);
        const float step = 16;
        std::vector<std::int16_t> out(dc.size());
        // The predictor goes in as 3 and must come out equal to the last chosen value, so the next
        // call continues the DPCM chain.
        int predictor = 3;
        trellis_quantise_dc(dc, lambdas, step, rates, predictor, out);
        EXPECT_EQ(predictor, out.back());

        auto cost = [&](const std::vector<std::int16_t>& v) {
            double total = 0;
            int prev = 3;
            for (std::size_t b = 0; b < v.size(); ++b) {
                const int diff = std::abs(v[b] - prev);
                const int size = diff == 0 ? 0 : static_cast<int>(std::floor(std::log2(diff))) + 1;
                // Bits are the DC code length plus size extra bits, and distortion is the squared
                // error in step units. A difference of 5 has size floor(log2 5)+1 = 3.
                total += rates.dc[size] + size + lambda * std::pow(dc[b] / step - v[b], 2);
                prev = v[b];
            }
            return total;
        };
        std::vector<std::int16_t> plain(dc.size());
        for (std::size_t b = 0; b < dc.size(); ++b) {
            plain[b] = static_cast<std::int16_t>(std::lround(dc[b] / step));
            // Each chosen value is the floor or the floor plus one of dc/step, never further away.
            EXPECT_TRUE(out[b] == std::floor(dc[b] / step) || out[b] == std::floor(dc[b] / step) + 1) << "block " << b;
        }
        EXPECT_LE(cost(out), cost(plain) + 1e-3);
        // Only at this lambda must the result match rounding exactly; at smaller ones it need only
        // cost no more.
        if (lambda > 1e8f) {
            EXPECT_EQ(out, plain);
        }
    }
}
