/*
 * The resize calls do nothing: every side is 1, no target is found, the size stays as given, and
 * the image comes back untouched.
 */
#include "resize.h"
// stub
std::uint32_t side_from_f64(double) { return 1; }
std::optional<ResizeTarget> resize_target(std::uint32_t, std::uint32_t, const ResizeRule&) { return std::nullopt; }
std::pair<std::uint32_t, std::uint32_t> resized_size(std::uint32_t w, std::uint32_t h, const ResizeTarget&) { return {w, h}; }
std::expected<Rgba8Image, std::string> apply_resize(Rgba8Image image, const ResizeTarget&) { return image; }
void flatten_onto_white(Rgba8Image&) {}
