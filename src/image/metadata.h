// Carrying the ICC profile and EXIF block of an input into the encoded output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/image.h"

/// The output bytes again, now carrying the source's ICC profile and EXIF block (orientation reset
/// to 1); nothing when there is nothing to carry or either side cannot be handled.
std::optional<Bytes> transfer_metadata(std::span<const std::uint8_t> source, std::span<const std::uint8_t> output);
