// The limits every decoding route and the resampler hold to.
#pragma once

#include <cstdint>

/// Largest width x height (as a 64-bit product) that any decoding route accepts.
inline constexpr std::uint64_t MAX_PIXELS = 268'402'689;  // 16383 x 16383

/// Largest decoded buffer the reader route allocates (width x height x 4 bytes).
inline constexpr std::uint64_t DECODE_ALLOCATION_CAP = 536'870'912;
