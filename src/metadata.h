// Carrying the ICC profile and EXIF block of an input into the encoded output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image.h"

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
