// Decoding and probing of input files, by route: HEIF, SVG, or the format readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/image.h"

struct LoadedImage {
    Rgba8Image image;                 ///< upright
    std::string format;               ///< reported format name
    std::uint32_t source_width = 0;   ///< decoder's size before the EXIF orientation
    std::uint32_t source_height = 0;
    std::uint32_t frames = 1;         ///< GIF frame count, else 1
    bool has_alpha = false;           ///< the source carries an alpha channel
};

struct ImageInfo {
    std::string format;
    std::uint64_t file_size = 0;
    std::uint32_t width = 0;          ///< displayed size (after the EXIF orientation)
    std::uint32_t height = 0;
    std::uint32_t frames = 1;
    bool has_alpha = false;
};

/// Decodes the file to an upright RGBA8 image; a decoder that can use threads (HEIF's grid tiles)
/// may use up to `threads` of them, which change no pixel. Fails with the route's error: the
/// file's, the decoder's, a size test's, or OutOfMemory.
Result<LoadedImage> load_image(const std::filesystem::path& path, unsigned threads = 1);

/// Reports format, size, frames and alpha from the headers alone. Fails like load_image, and with
/// the system error of reading the file's metadata.
Result<ImageInfo> probe_image(const std::filesystem::path& path);

/// Keeps at most `count` decoder processes (the SVG renderers) alive from now on, idle or busy; a
/// batch calls it with its worker count before it inspects or runs.
void limit_decoder_processes(std::size_t count);
