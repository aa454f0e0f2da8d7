// Carrying the ICC profile and EXIF block of an input into the encoded output.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/image.h"

struct RiffChunk {
    std::array<char, 4> fourcc{};
    Bytes payload;

    bool operator==(const RiffChunk&) const = default;
};

/// The output bytes again, now carrying the source's ICC profile and EXIF (orientation reset to 1);
/// nothing when there is nothing to carry or either side cannot be handled.
std::optional<Bytes> transfer_metadata(std::span<const std::uint8_t> source, std::span<const std::uint8_t> output);

/// The chunks of a RIFF/WebP file in order; nothing when a chunk runs past the limit.
std::optional<std::vector<RiffChunk>> parse_webp_chunks(std::span<const std::uint8_t> data);

/// A copy of the TIFF-structured EXIF block, without an "Exif\0\0" prefix; nothing when it is not one.
std::optional<Bytes> exif_payload(std::span<const std::uint8_t> data);

// The container-metadata editor for JPEG and PNG: reads and replaces the ICC profile and the EXIF block,
// keeping every other segment or chunk byte for byte.

/// One JPEG marker segment before the scan: the marker byte (after FF) and its contents (no length field).
struct JpegSegment {
    std::uint8_t marker = 0;
    std::span<const std::uint8_t> contents;
};

/// A JPEG file: the segments between SOI and the first SOS, then everything from SOS on, unparsed.
struct JpegContainer {
    std::vector<JpegSegment> segments;
    std::span<const std::uint8_t> tail;
    std::vector<std::unique_ptr<Bytes>> owned;  // contents of inserted segments
};

/// One PNG chunk: its type, its data, and the stored CRC (new chunks get a computed one).
struct PngChunk {
    std::array<char, 4> type{};
    std::span<const std::uint8_t> data;
    std::uint32_t crc = 0;
};

/// A PNG file: its chunks up to and including IEND, then whatever follows IEND, unparsed.
struct PngContainer {
    std::vector<PngChunk> chunks;
    std::span<const std::uint8_t> tail;
    std::vector<std::unique_ptr<Bytes>> owned;  // data of inserted chunks
};

/// Largest ICC profile that an iCCP chunk may inflate to; a larger one is refused as a zlib bomb.
inline constexpr std::size_t ICC_INFLATE_LIMIT = std::size_t{64} << 20;

/// A parsed container; it refers to the bytes it was parsed from, which must outlive it.
using MetaContainer = std::variant<JpegContainer, PngContainer>;

/// The JPEG or PNG container in these bytes; nothing when they are neither or do not parse.
std::optional<MetaContainer> parse_container(std::span<const std::uint8_t> data);

/// A copy of the EXIF block (JPEG: first APP1 "Exif\0\0" without the prefix; PNG: first eXIf); nothing when absent.
std::optional<Bytes> container_exif(const MetaContainer& container);

/// The ICC profile (JPEG: APP2 segments by sequence number; PNG: first iCCP, inflated); nothing when absent,
/// empty or malformed.
std::optional<Bytes> container_icc(const MetaContainer& container);

/// Replaces every EXIF block with this one; false (container unchanged) when it cannot be stored.
bool set_container_exif(MetaContainer& container, std::span<const std::uint8_t> exif);

/// Replaces every ICC profile with this one; false (container unchanged) when it cannot be stored.
bool set_container_icc(MetaContainer& container, std::span<const std::uint8_t> icc);

/// The zlib stream inflated; nothing when it is malformed, cut short or inflates to more than `limit` bytes.
std::optional<Bytes> inflate_zlib(std::span<const std::uint8_t> stream, std::size_t limit);

/// The container written back out as a file.
Bytes write_container(const MetaContainer& container);
