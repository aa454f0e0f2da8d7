/*
 * Each function returns nothing, so no metadata is carried, no WebP chunks are listed and no EXIF
 * payload is found.
 */
#include "metadata.h"
// stub
std::optional<Bytes> transfer_metadata(std::span<const std::uint8_t>, std::span<const std::uint8_t>) { return std::nullopt; }
std::optional<std::vector<RiffChunk>> parse_webp_chunks(std::span<const std::uint8_t>) { return std::nullopt; }
std::optional<Bytes> exif_payload(std::span<const std::uint8_t>) { return std::nullopt; }
