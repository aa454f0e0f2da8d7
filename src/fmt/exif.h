// Reading the orientation out of an EXIF block.
#pragma once

#include <cstdint>
#include <span>

/// The orientation (tag 274 of IFD0) of a TIFF-structured EXIF block, with or without the
/// "Exif\0\0" prefix; 1 when absent, unreadable or outside 1..8.
int exif_orientation(std::span<const std::uint8_t> exif);
