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
// at 0 stays within the range (127.5 above the centre would round out of it). The level shift of
// 128 is folded into the constants: a whole number of levels leaves the rounding alone.
constexpr std::int32_t HALF = 1 << (SCALE_BITS - 1);
constexpr std::int32_t CENTRE = 128 << SCALE_BITS;
constexpr std::int32_t Y_ROUNDING = HALF - CENTRE;
constexpr std::int32_t CHROMA_ROUNDING = HALF - 1;

static_assert(Y_R + Y_G + Y_B == 1 << SCALE_BITS, "grey keeps its level in Y");
static_assert(CB_R + CB_G + CB_B == 0 && CR_R + CR_G + CR_B == 0, "grey has no chroma");

}  // namespace

// Whole levels held in floats, which the DCT takes. Every sum stays within 2^25, and the shift is
// arithmetic, so it rounds the level-shifted values down as the unshifted ones would be.
[[gnu::target_clones("avx2", "default")]] void convert_to_ycbcr(std::span<const std::uint8_t> rgba, std::span<float> y,
                                                              std::span<float> cb, std::span<float> cr) {
    const std::size_t count = rgba.size() / 4;
    const std::uint8_t* src = rgba.data();
    float* py = y.data();
    float* pb = cb.data();
    float* pr = cr.data();
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t r = src[4 * i], g = src[4 * i + 1], b = src[4 * i + 2];
        py[i] = static_cast<float>((Y_R * r + Y_G * g + Y_B * b + Y_ROUNDING) >> SCALE_BITS);
        pb[i] = static_cast<float>((CB_R * r + CB_G * g + CB_B * b + CHROMA_ROUNDING) >> SCALE_BITS);
        pr[i] = static_cast<float>((CR_R * r + CR_G * g + CR_B * b + CHROMA_ROUNDING) >> SCALE_BITS);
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
