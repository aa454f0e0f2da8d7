// The EXIF block: its TIFF structure, and the orientation entry of its first directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/image.h"

/// The orientation (tag 274 of IFD0, one SHORT, SSHORT, LONG or SLONG) of a TIFF-structured EXIF
/// block, with or without the "Exif\0\0" prefix; 1 when absent, unreadable or outside 1..8.
int exif_orientation(std::span<const std::uint8_t> exif);

/// Rewrites the orientation entry of IFD0 to 1 in place, in its own type and size (a block with or
/// without the prefix); a block without one, or whose IFD0 cannot be walked, stays as it is.
void reset_exif_orientation(std::span<std::uint8_t> exif);

/// A copy of the TIFF-structured EXIF block, without an "Exif\0\0" prefix; nothing when it is not one.
std::optional<Bytes> exif_payload(std::span<const std::uint8_t> data);
