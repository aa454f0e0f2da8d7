/*
 * Returns fixed values without reading any file: loading and probing fail with the text "stub",
 * format names come back as given, and every GIF counts as one frame.
 */
#include "image_ops.h"
// stub
std::expected<LoadedImage, std::string> load_image(const std::filesystem::path&) { return std::unexpected("stub"); }
std::expected<ImageInfo, std::string> probe_image(const std::filesystem::path&) { return std::unexpected("stub"); }
std::string normalize_format_name(std::string_view n) { return std::string(n); }
std::string reported_format_name(std::string_view d, const std::filesystem::path&) { return std::string(d); }
std::uint32_t count_gif_frames(const std::filesystem::path&) { return 1; }
