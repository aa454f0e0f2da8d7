// The RIFF container of WebP files: walking its chunks, and rebuilding it around metadata chunks.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/image.h"
#include "fmt/bytes.h"

inline constexpr std::size_t RIFF_HEADER_SIZE = 12;  // "RIFF", size, form type
inline constexpr std::size_t RIFF_CHUNK_HEADER_SIZE = 8;  // fourcc, size

/// Flags of the VP8X chunk's first byte.
inline constexpr std::uint8_t VP8X_ICC = 0x20;
inline constexpr std::uint8_t VP8X_ALPHA = 0x10;
inline constexpr std::uint8_t VP8X_EXIF = 0x08;
inline constexpr std::uint8_t VP8X_XMP = 0x04;
inline constexpr std::uint8_t VP8X_ANIMATION = 0x02;
inline constexpr std::size_t VP8X_PAYLOAD_SIZE = 10;

/// A chunk's header: its code, the offset of the header in the file and the payload size it states.
struct RiffChunkHeader {
    std::array<char, 4> fourcc{};
    std::uint64_t offset = 0;
    std::uint32_t size = 0;

    bool is(std::string_view code) const { return std::memcmp(fourcc.data(), code.data(), 4) == 0; }
    std::uint64_t payload_offset() const { return offset + RIFF_CHUNK_HEADER_SIZE; }
    std::uint64_t payload_end() const { return payload_offset() + size; }
};

/// Walks the chunk headers from `offset` while a whole header lies before `end`. `read(at, out, 8)`
/// fetches header bytes (false when it cannot); `visit(header)` sees each header and returns false to
/// stop. True when every visited chunk's payload lies before `end`; false when one runs past it (the
/// walk stops there) or a header cannot be read.
template <class Read, class Visit>
bool walk_riff_chunks(Read&& read, std::uint64_t offset, std::uint64_t end, Visit&& visit) {
    while (offset + RIFF_CHUNK_HEADER_SIZE <= end) {
        std::uint8_t bytes[RIFF_CHUNK_HEADER_SIZE];
        if (!read(offset, bytes, sizeof bytes)) return false;
        RiffChunkHeader header;
        std::memcpy(header.fourcc.data(), bytes, 4);
        header.offset = offset;
        header.size = load_le<4>(bytes + 4);
        const bool inside = header.payload_end() <= end;
        if (!visit(header) || !inside) return inside;
        offset = header.payload_end() + (header.size & 1);
    }
    return true;
}

/// True when the bytes start with "RIFF", a size and "WEBP".
bool is_webp_file(std::span<const std::uint8_t> data);

/// One chunk of a WebP file in memory: its code and a view of its payload.
struct RiffChunkView {
    std::array<char, 4> fourcc{};
    std::span<const std::uint8_t> payload;

    bool is(std::string_view code) const { return std::memcmp(fourcc.data(), code.data(), 4) == 0; }
};

/// The chunks of a WebP file in order (views into `data`); nothing when it is not WebP, states a
/// RIFF size below 4, has no room for a chunk, or a chunk runs past the RIFF size or the data.
std::optional<std::vector<RiffChunkView>> parse_webp_chunks(std::span<const std::uint8_t> data);

/// The WebP file again around a new VP8X chunk that announces the ICC profile and the EXIF block
/// (each carried only when given), every other chunk kept; nothing when the file cannot be rebuilt.
std::optional<Bytes> rebuild_webp(std::span<const std::uint8_t> webp, std::optional<std::span<const std::uint8_t>> icc,
                                  std::optional<std::span<const std::uint8_t>> exif);
