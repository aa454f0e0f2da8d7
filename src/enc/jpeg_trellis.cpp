#include "enc/jpeg_trellis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "enc/jpeg_symbols.h"

namespace {

// Bits of a run of zeros followed by a value of the given size category.
float run_bits(const TrellisRates& rates, int run, int size) {
    return static_cast<float>(run >> 4) * rates.ac[ZRL_SYMBOL] + rates.ac[(run & 15) << 4 | size] + static_cast<float>(size);
}

}  // namespace

TrellisRates trellis_rates(const CodeLengths& ac, const CodeLengths& dc) {
    int longest = 0;
    for (std::uint8_t len : ac) longest = std::max<int>(longest, len);
    for (std::uint8_t len : dc) longest = std::max<int>(longest, len);
    const float missing = static_cast<float>(std::max(longest, 15) + 1);
    TrellisRates rates;
    for (int s = 0; s < 256; ++s) rates.ac[s] = ac[s] != 0 ? ac[s] : missing;
    for (int s = 0; s < 16; ++s) rates.dc[s] = dc[s] != 0 ? dc[s] : missing;
    return rates;
}

float block_lambda(const DctBlock& block, float flat_lambda, float energy_scale) {
    float energy = 0;
    for (int i = 1; i < 64; ++i) energy += block.coef[i] * block.coef[i];
    energy /= 63.0f;
    return flat_lambda * energy_scale / (energy_scale + energy);
}

void trellis_quantise_ac(const DctBlock& block, float lambda, const TrellisRates& rates, std::span<std::int16_t, 64> out) {
    // Magnitudes in steps along the zigzag, and the cost of leaving each one at zero.
    // (Left uninitialised: every entry is written before it is read.)
    std::array<float, 64> mag;
    std::array<float, 64> zero_cost;  // cumulative: zeroing positions 1..k
    std::array<std::uint8_t, 64> live;  // positions whose rounded magnitude is not 0
    zero_cost[0] = 0;
    int live_count = 0;
    for (int k = 1; k < 64; ++k) {
        const int n = ZIGZAG[k];
        const float m = std::fabs(block.coef[n]) * block.inverse_step[n];
        mag[k] = m;
        zero_cost[k] = zero_cost[k - 1] + lambda * m * m;
        if (m >= 0.5f) live[live_count++] = static_cast<std::uint8_t>(k);
    }

    // best[i]: least cost of coding positions 1..live[i] with live[i] the last nonzero value;
    // state -1 is the start (nothing coded yet). Only live positions can hold a nonzero value.
    std::array<float, 64> best;
    std::array<std::int16_t, 64> value;
    std::array<std::int8_t, 64> from;
    for (int i = 0; i < live_count; ++i) {
        const int k = live[i];
        const int rounded = std::min(static_cast<int>(mag[k] + 0.5f), MAX_QUANTISED);
        float best_cost = std::numeric_limits<float>::infinity();
        int best_value = rounded;
        int best_from = -1;
        for (int v = rounded; v >= std::max(1, rounded - 1); --v) {
            const float err = mag[k] - static_cast<float>(v);
            const float own = lambda * err * err;
            const int size = magnitude_category(v);
            // Nearest predecessor first: the cost of zeroing everything in between only grows as
            // the predecessor moves back, so once it alone exceeds the best cost, none further
            // back can win.
            for (int j = i - 1; j >= -1; --j) {
                const int prev = j < 0 ? 0 : live[j];
                const float zeroed = zero_cost[k - 1] - zero_cost[prev] + own;
                if (zeroed >= best_cost) break;
                const float before = j < 0 ? 0.0f : best[j];
                const float cost = before + zeroed + run_bits(rates, k - prev - 1, size);
                if (cost < best_cost) {
                    best_cost = cost;
                    best_value = v;
                    best_from = j;
                }
            }
        }
        best[i] = best_cost;
        value[i] = static_cast<std::int16_t>(best_value);
        from[i] = static_cast<std::int8_t>(best_from);
    }

    // Close with an EOB after the last nonzero value (none after position 63).
    float end_cost = zero_cost[63] + rates.ac[EOB_SYMBOL];
    int last = -1;
    for (int i = 0; i < live_count; ++i) {
        const int k = live[i];
        const float cost = best[i] + (zero_cost[63] - zero_cost[k]) + (k < 63 ? rates.ac[EOB_SYMBOL] : 0.0f);
        if (cost < end_cost) {
            end_cost = cost;
            last = i;
        }
    }

    for (int k = 1; k < 64; ++k) out[ZIGZAG[k]] = 0;
    for (int i = last; i >= 0; i = from[i]) {
        const int n = ZIGZAG[live[i]];
        out[n] = static_cast<std::int16_t>(block.coef[n] < 0 ? -value[i] : value[i]);
    }
}

RateDistortion ac_rate_distortion(const DctBlock& block, const TrellisRates& rates, std::span<const std::int16_t, 64> values) {
    RateDistortion rd;
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int n = ZIGZAG[k];
        const double err = block.coef[n] * block.inverse_step[n] - values[n];
        rd.distortion += err * err;
        if (values[n] == 0) {
            ++run;
            continue;
        }
        rd.bits += run_bits(rates, run, magnitude_category(std::abs(values[n])));
        run = 0;
    }
    if (run > 0) rd.bits += rates.ac[EOB_SYMBOL];
    return rd;
}

void trellis_quantise_dc(std::span<const float> dc, std::span<const float> lambda, float step,
                         const TrellisRates& rates, int& predictor, std::span<std::int16_t> out) {
    const std::size_t n = dc.size();
    if (n == 0) return;
    // Two candidates per block (floor and ceiling of dc / step); cost[b][c] is the least cost of
    // blocks 0..b with block b at candidate c, reached from candidate from[b][c] of block b - 1.
    constexpr int LIMIT = MAX_QUANTISED + 1;
    auto candidate = [&](std::size_t b, int c) {
        const int lo = static_cast<int>(std::floor(dc[b] / step));
        return std::clamp(lo + c, -LIMIT, LIMIT - 1);
    };
    auto own_cost = [&](std::size_t b, int v) {
        const float err = dc[b] / step - static_cast<float>(v);
        return lambda[b] * err * err;
    };
    auto step_bits = [&](int from_value, int to_value) {
        const int size = magnitude_category(std::abs(to_value - from_value));
        return rates.dc[size] + static_cast<float>(size);
    };
    // Forward pass: out[b] holds, until the backward pass, which candidate of block b - 1 leads
    // to each candidate of block b (bit c for candidate c).
    std::array<float, 2> cost{};
    for (int c = 0; c < 2; ++c) cost[c] = own_cost(0, candidate(0, c)) + step_bits(predictor, candidate(0, c));
    out[0] = 0;
    for (std::size_t b = 1; b < n; ++b) {
        std::array<float, 2> next{};
        std::int16_t links = 0;
        for (int c = 0; c < 2; ++c) {
            const int v = candidate(b, c);
            const float a0 = cost[0] + step_bits(candidate(b - 1, 0), v);
            const float a1 = cost[1] + step_bits(candidate(b - 1, 1), v);
            const int pick = a1 < a0 ? 1 : 0;
            links = static_cast<std::int16_t>(links | pick << c);
            next[c] = std::min(a0, a1) + own_cost(b, v);
        }
        cost = next;
        out[b] = links;
    }
    int c = cost[1] < cost[0] ? 1 : 0;
    for (std::size_t b = n; b-- > 0;) {
        const int link = out[b];
        out[b] = static_cast<std::int16_t>(candidate(b, c));
        c = (link >> c) & 1;
    }
    predictor = out[n - 1];
}
