// Carrying the ICC profile and EXIF block of an input into the encoded output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/image.h"

/// What an input carries that its output may take over.
struct SourceMetadata {
    std::optional<Bytes> exif;  ///< TIFF-structured, its orientation already reset to 1
    std::optional<Bytes> icc;   ///< an RGB profile (the only kind that fits the RGB output)

    bool empty() const { return !exif && !icc; }
};

/// The EXIF block (orientation reset to 1) and the RGB ICC profile of a JPEG, PNG or WebP file;
/// whatever is absent, unreadable or (a profile of another colour space) unfit stays empty.
SourceMetadata read_source_metadata(std::span<const std::uint8_t> source);

/// The output bytes again with as much of the metadata as its container can carry, each block on
/// its own (an EXIF block too long for a JPEG segment leaves the profile to go in alone); nothing
/// when none of it can be carried or the output is no JPEG, PNG or WebP.
std::optional<Bytes> attach_metadata(const SourceMetadata& metadata, std::span<const std::uint8_t> output);

/// attach_metadata of the source's metadata: nothing when there is nothing to carry.
std::optional<Bytes> transfer_metadata(std::span<const std::uint8_t> source, std::span<const std::uint8_t> output);
