// The marker segments of a JPEG file: reading and replacing its EXIF block and ICC profile,
// keeping every other segment byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/image.h"

/// One marker segment before the scan: the marker byte (after FF) and its contents (no length field).
struct JpegSegment {
    std::uint8_t marker = 0;
    std::span<const std::uint8_t> contents;
};

/// A JPEG file: the segments between SOI and the first SOS, then everything from SOS on, unparsed.
/// It refers to the bytes it was parsed from, which must outlive it.
struct JpegSegments {
    std::vector<JpegSegment> segments;
    std::span<const std::uint8_t> tail;
    std::vector<std::unique_ptr<Bytes>> owned;  ///< contents of inserted segments
};

/// True when the bytes start like a JPEG file (FF D8 FF and one more byte).
bool is_jpeg_file(std::span<const std::uint8_t> data);

/// The segments of a JPEG file, stepping over stray bytes between them as libjpeg does (they are
/// not written back); nothing when the marker structure before the scan is broken.
std::optional<JpegSegments> parse_jpeg_segments(std::span<const std::uint8_t> data);

/// A copy of the first APP1 "Exif\0\0" segment's contents without the prefix; nothing when absent.
std::optional<Bytes> jpeg_exif_block(const JpegSegments& jpeg);

/// The ICC profile from the APP2 "ICC_PROFILE" segments joined by sequence number; nothing when
/// absent or empty, or when a segment is too short to hold its header.
std::optional<Bytes> jpeg_icc_profile(const JpegSegments& jpeg);

/// Replaces every EXIF segment by one holding this block; false (file unchanged) when it does not fit one segment.
bool set_jpeg_exif_block(JpegSegments& jpeg, std::span<const std::uint8_t> exif);

/// Replaces every ICC segment by the profile in numbered parts; false (file unchanged) when it needs over 255.
bool set_jpeg_icc_profile(JpegSegments& jpeg, std::span<const std::uint8_t> icc);

/// The file written back out.
Bytes write_jpeg_segments(const JpegSegments& jpeg);
