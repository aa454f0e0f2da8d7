// HEIF/HEIC decoding; the only code that knows libheif.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/image.h"

struct HeifDecoded {
    std::optional<Rgba8Image> pixels;  ///< present only when decoding was asked for
    std::uint32_t width = 0;           ///< the primary image's upright size, from its handle
    std::uint32_t height = 0;
    bool has_alpha = false;            ///< the handle's alpha flag
};

/// Parses the file and reports the primary image's size and alpha; with `decode` also its upright
/// pixels (without it the decoder is never started), decoding the tiles of a grid image on up to
/// `threads` threads with the same pixels at every count. Fails with UnrecognizedFormat for anything
/// libheif refuses (a missing or unreadable file included), UnreadableImage for a side below 1 and
/// TooLarge above MAX_PIXELS, or for an item of the primary image that declares more or a grid that
/// names far more tiles than it shows. With `decode`, also UnrecognizedFormat for a primary image
/// not found to be made of HEVC-coded items alone.
Result<HeifDecoded> heif_decode(const std::filesystem::path& path, bool decode, unsigned threads = 1);

/// The rows of an interleaved RGBA plane copied into an image of this size, `stride` bytes apart
/// (a negative stride walks downwards in memory). Fails with UnrecognizedFormat when |stride| is
/// shorter than width x 4.
Result<Rgba8Image> heif_copy_rows(const std::uint8_t* plane, std::int32_t stride, std::uint32_t width,
                                  std::uint32_t height);
