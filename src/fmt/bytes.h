// Byte order and bounded reads: every container parser and writer reads and writes integers here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "core/image.h"

/// The unsigned little-endian integer of `N` bytes at `p`.
template <std::size_t N>
constexpr std::uint32_t load_le(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (std::size_t i = N; i-- > 0;) v = v << 8 | p[i];
    return v;
}

/// The unsigned big-endian integer of `N` bytes at `p`.
template <std::size_t N>
constexpr std::uint32_t load_be(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < N; ++i) v = v << 8 | p[i];
    return v;
}

/// Writes the low `N` bytes of `v` at `p`, little-endian.
template <std::size_t N>
constexpr void store_le(std::uint8_t* p, std::uint32_t v) {
    for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

/// Writes the low `N` bytes of `v` at `p`, big-endian.
template <std::size_t N>
constexpr void store_be(std::uint8_t* p, std::uint32_t v) {
    for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (N - 1 - i)));
}

/// Appends the low `N` bytes of `v`, little-endian.
template <std::size_t N>
void put_le(Bytes& out, std::uint32_t v) {
    for (std::size_t i = 0; i < N; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

/// Appends the low `N` bytes of `v`, big-endian.
template <std::size_t N>
void put_be(Bytes& out, std::uint32_t v) {
    for (std::size_t i = 0; i < N; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * (N - 1 - i))));
}

/// Appends the bytes.
inline void put_bytes(Bytes& out, std::span<const std::uint8_t> data) { out.insert(out.end(), data.begin(), data.end()); }

/// Appends the characters as bytes.
inline void put_bytes(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

/// True when the data begins with these bytes.
inline bool starts_with_bytes(std::span<const std::uint8_t> data, std::string_view prefix) {
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

/// Bounds-checked reads of a block in one byte order: every range is tested as a 64-bit sum, so
/// no offset or count can wrap around.
struct ByteReader {
    std::span<const std::uint8_t> data;
    bool little_endian = true;

    /// True when `length` bytes from `offset` lie inside the block.
    bool fits(std::uint64_t offset, std::uint64_t length) const {
        return offset <= data.size() && length <= data.size() - offset;
    }
    /// The integers at an offset that fits() has admitted.
    std::uint32_t u16(std::size_t at) const { return little_endian ? load_le<2>(&data[at]) : load_be<2>(&data[at]); }
    std::uint32_t u32(std::size_t at) const { return little_endian ? load_le<4>(&data[at]) : load_be<4>(&data[at]); }
};
