// The pixel form that travels between loading and encoding, and the byte buffer.
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

/// Upright RGBA8: exactly width x height x 4 bytes, row-major, top row first, straight alpha.
struct Rgba8Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes pixels;

    bool operator==(const Rgba8Image&) const = default;
};
