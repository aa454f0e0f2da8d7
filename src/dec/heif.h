// HEIF/HEIC decoding; the only code that knows libheif.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/image.h"

struct HeifDecoded {
    std::optional<Rgba8Image> pixels;  ///< present only when decoding was asked for
    std::uint32_t width = 0;           ///< the primary image's upright size, from its handle
    std::uint32_t height = 0;
    bool has_alpha = false;            ///< the handle's alpha flag
};

/// Parses the file and reports the primary image's size and alpha; with `decode` also its upright
/// pixels (without it the decoder is never started). The error is the user message.
std::expected<HeifDecoded, std::string> heif_decode(const std::filesystem::path& path, bool decode);

/// Success for a heif_error code of 0, else MSG_UNRECOGNIZED_FORMAT.
std::expected<void, std::string> heif_error_check(int code);

/// Copies an interleaved RGBA plane row by row (a negative stride walks downwards in memory);
/// MSG_UNRECOGNIZED_FORMAT when |stride| is shorter than width x 4.
std::expected<Rgba8Image, std::string> heif_copy_rows(const std::uint8_t* plane, std::int32_t stride,
                                                      std::uint32_t width, std::uint32_t height);
