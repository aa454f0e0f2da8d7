// The chunks of a PNG file: reading and replacing its EXIF block and ICC profile, keeping every
// other chunk byte for byte, and writing chunks with their CRC.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/image.h"

/// The eight bytes every PNG file starts with.
inline constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

/// Largest ICC profile that an iCCP chunk may inflate to; a larger one is refused as a zlib bomb.
inline constexpr std::size_t ICC_INFLATE_LIMIT = std::size_t{64} << 20;

/// One chunk: its type, its data, and the stored CRC (new chunks get a computed one).
struct PngChunk {
    std::array<char, 4> type{};
    std::span<const std::uint8_t> data;
    std::uint32_t crc = 0;
};

/// A PNG file: its chunks up to and including IEND, then whatever follows IEND, unparsed. It refers
/// to the bytes it was parsed from, which must outlive it.
struct PngChunks {
    std::vector<PngChunk> chunks;
    std::span<const std::uint8_t> tail;
    std::vector<std::unique_ptr<Bytes>> owned;  ///< data of inserted chunks
};

/// True when the bytes start with the PNG signature.
bool is_png_file(std::span<const std::uint8_t> data);

/// The chunks of a PNG file; nothing when it has none or one runs past the end.
std::optional<PngChunks> parse_png_chunks(std::span<const std::uint8_t> data);

/// A copy of the first eXIf chunk's data; nothing when absent.
std::optional<Bytes> png_exif_block(const PngChunks& png);

/// The first iCCP chunk's profile, inflated; nothing when absent, empty, malformed or larger than
/// ICC_INFLATE_LIMIT.
std::optional<Bytes> png_icc_profile(const PngChunks& png);

/// Replaces every eXIf chunk by one before IEND; false (file unchanged) when the block is too large.
bool set_png_exif_block(PngChunks& png, std::span<const std::uint8_t> exif);

/// Replaces every iCCP chunk by one right after IHDR; false (file unchanged) without IHDR or when too large.
bool set_png_icc_profile(PngChunks& png, std::span<const std::uint8_t> icc);

/// The file written back out.
Bytes write_png_chunks(const PngChunks& png);

/// The CRC of a chunk: over its type and its data.
std::uint32_t png_chunk_crc(std::string_view type, std::span<const std::uint8_t> data);

/// Appends one chunk: length, type, data and CRC.
void put_png_chunk(Bytes& out, std::string_view type, std::span<const std::uint8_t> data);
