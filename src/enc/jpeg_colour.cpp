#include "enc/jpeg_colour.h"

#include <cstddef>
#include <cstdint>

namespace {

// The weights of the conversion in 16-bit fixed point, rounded to the nearest.
constexpr int SCALE_BITS = 16;
constexpr std::int32_t fixed(double weight) {
    return static_cast<std::int32_t>(weight * (1 << SCALE_BITS) + (weight < 0 ? -0.5 : 0.5));
}
constexpr std::int32_t Y_R = fixed(0.29900), Y_G = fixed(0.58700), Y_B = fixed(0.11400);
constexpr std::int32_t CB_R = fixed(-0.16874), CB_G = fixed(-0.33126), CB_B = fixed(0.5);
constexpr std::int32_t CR_R = fixed(0.5), CR_G = fixed(-0.41869), CR_B = fixed(-0.08131);

// Y rounds half up. Cb and Cr round up only past the half, so that B or R at 255 with the other two
// at 0 stays within the range (127.5 above the centre would round out of it); their constant holds
// the centre of 128, which keeps every sum at or above 0.
constexpr std::int32_t HALF = 1 << (SCALE_BITS - 1);
constexpr std::int32_t CENTRE = 128 << SCALE_BITS;
constexpr std::int32_t Y_ROUNDING = HALF;
constexpr std::int32_t CHROMA_ROUNDING = CENTRE + HALF - 1;

static_assert(Y_R + Y_G + Y_B == 1 << SCALE_BITS, "grey keeps its level in Y");
static_assert(CB_R + CB_G + CB_B == 0 && CR_R + CR_G + CR_B == 0, "grey has no chroma");

// The sums are formed in floats, which multiply faster than 32-bit integers on every vector unit,
// with the weights scaled by 2^-16 beforehand: a float holds every multiple of 2^-16 below 2^8
// exactly, and every product and partial sum here is such a number (the largest, Cb of B at 255,
// is 2^8 - 2^-16), so they are the fixed-point sums exactly. Truncating a sum that is never
// negative rounds it down.
constexpr float scaled(std::int32_t fixed_point) { return static_cast<float>(fixed_point) / (1 << SCALE_BITS); }
constexpr float LEVEL_SHIFT = 128.0f;

}  // namespace

[[gnu::target_clones("avx2", "default")]] void convert_to_ycbcr(std::span<const std::uint8_t> rgba, std::span<float> y,
                                                              std::span<float> cb, std::span<float> cr) {
    constexpr float yr = scaled(Y_R), yg = scaled(Y_G), yb = scaled(Y_B), y0 = scaled(Y_ROUNDING);
    constexpr float br = scaled(CB_R), bg = scaled(CB_G), bb = scaled(CB_B), c0 = scaled(CHROMA_ROUNDING);
    constexpr float rr = scaled(CR_R), rg = scaled(CR_G), rb = scaled(CR_B);
    const auto level = [](float sum) { return static_cast<float>(static_cast<std::int32_t>(sum)) - LEVEL_SHIFT; };
    const std::size_t count = rgba.size() / 4;
    const std::uint8_t* src = rgba.data();
    float* py = y.data();
    float* pb = cb.data();
    float* pr = cr.data();
    for (std::size_t i = 0; i < count; ++i) {
        const float r = src[4 * i], g = src[4 * i + 1], b = src[4 * i + 2];
        py[i] = level(yr * r + yg * g + yb * b + y0);
        pb[i] = level(br * r + bg * g + bb * b + c0);
        pr[i] = level(rr * r + rg * g + rb * b + c0);
    }
}

// The samples are whole levels, so their float sum is exact and converts to the integer unchanged.
// The alternating bias rounds half the ties up and half down, so that the mean keeps no drift.
[[gnu::target_clones("avx2", "default")]] void downsample_2x2(std::span<const float> upper, std::span<const float> lower,
                                                            std::span<float> out) {
    const float* a = upper.data();
    const float* b = lower.data();
    float* dst = out.data();
    for (std::size_t x = 0; x < out.size(); ++x) {
        const std::int32_t sum = static_cast<std::int32_t>(a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]);
        const std::int32_t bias = 1 + static_cast<std::int32_t>(x & 1);
        dst[x] = static_cast<float>((sum + bias) >> 2);
    }
}
