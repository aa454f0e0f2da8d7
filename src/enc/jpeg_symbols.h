// What JPEG's entropy coding is made of: the zigzag order of a block's coefficients and the
// amplitude categories of the values.
#pragma once

#include <array>
#include <cstdint>

/// Natural (row-major) index of the k-th coefficient in zigzag order.
inline constexpr std::array<std::uint8_t, 64> ZIGZAG = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

/// The AC symbols that are no run/size pair: end of block (or of band) and a run of 16 zeros.
inline constexpr std::uint8_t EOB_SYMBOL = 0x00;
inline constexpr std::uint8_t ZRL_SYMBOL = 0xF0;

/// The amplitude category of a magnitude (its bit count): 0 for 0, else floor(log2) + 1.
constexpr int magnitude_category(unsigned magnitude) {
    int bits = 0;
    for (; magnitude != 0; magnitude >>= 1) ++bits;
    return bits;
}
