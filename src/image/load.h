// Decoding and probing of input files, by route: HEIF, SVG, or the format readers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/image.h"

struct LoadedImage {
    Rgba8Image image;             ///< upright
    std::string format;           ///< reported format name
    std::uint32_t source_width = 0;   ///< decoder's size before the EXIF orientation
    std::uint32_t source_height = 0;
    std::uint32_t frames = 1;     ///< GIF frame count, else 1
    bool has_alpha = false;       ///< the source carries an alpha channel
};

struct ImageInfo {
    std::string format;
    std::uint64_t file_size = 0;
    std::uint32_t width = 0;      ///< displayed size (after the EXIF orientation)
    std::uint32_t height = 0;
    std::uint32_t frames = 1;
    bool has_alpha = false;
};

/// Decodes the file to an upright RGBA8 image; the error is the user message.
std::expected<LoadedImage, std::string> load_image(const std::filesystem::path& path);

/// Reports format, size, frames and alpha from the headers alone; the error is the user message.
std::expected<ImageInfo, std::string> probe_image(const std::filesystem::path& path);

/// Lower-cases ASCII letters and folds the aliases jpg/jpe/jfif, tif and heic.
std::string normalize_format_name(std::string_view name);

/// The format name a file reports, from the reader's detected name (may be empty) and the path.
std::string reported_format_name(std::string_view detected, const std::filesystem::path& path);

/// Number of frames of a GIF file, at least 1; never fails.
std::uint32_t count_gif_frames(const std::filesystem::path& path);

/// The frame count a file reports: count_gif_frames when its lower-cased extension is "gif", else 1.
std::uint32_t frame_count(const std::filesystem::path& path);

/// The image turned upright for an EXIF orientation (1..8; any other value leaves it as it is).
Rgba8Image apply_orientation(Rgba8Image image, int orientation);
