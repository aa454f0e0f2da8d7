// The pixel form that travels between loading and encoding.
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

/// Largest width x height (as a 64-bit product) that any decoding route accepts.
inline constexpr std::uint64_t MAX_PIXELS = 268'402'689;  // 16383 x 16383

/// Largest decoded buffer the reader route allocates (width x height x 4 bytes).
inline constexpr std::uint64_t DECODE_ALLOCATION_CAP = 536'870'912;

/// Upright RGBA8: exactly width x height x 4 bytes, row-major, top row first, straight alpha.
struct Rgba8Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes pixels;

    bool operator==(const Rgba8Image&) const = default;
};
