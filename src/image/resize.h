// Resize targets, the resize itself, and flattening onto white.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/image.h"

struct ResizeRule {
    bool enabled = false;
    std::string mode = "longest";  ///< "percent", "longest", "width", "height" or "exact"
    double percent = 100.0;
    std::uint32_t longest = 1920;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    bool lockAspect = true;
    bool noUpscale = true;

    bool operator==(const ResizeRule&) const = default;
};

enum class FitMode { FitInside, Exact };

struct ResizeTarget {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    FitMode fit = FitMode::FitInside;

    bool operator==(const ResizeTarget&) const = default;
};

/// An f64 side as u32: rounded half away from zero, at least 1 (also for NaN), at most 4294967295.
std::uint32_t side_from_f64(double value);

/// The box the rule asks for on an image of this displayed size, or nothing (no resize).
std::optional<ResizeTarget> resize_target(std::uint32_t width, std::uint32_t height, const ResizeRule& rule);

/// The size apply_resize gives an image of this size for the target.
std::pair<std::uint32_t, std::uint32_t> resized_size(std::uint32_t width, std::uint32_t height,
                                                     const ResizeTarget& target);

/// Brings the image to the target with a Lanczos3 filter; the same image when the size already
/// matches. Fails with TooLarge when the new size exceeds MAX_PIXELS, before anything is allocated.
Result<Rgba8Image> apply_resize(Rgba8Image image, const ResizeTarget& target);

/// Composites every pixel over opaque white in place; alpha becomes 255.
void flatten_onto_white(Rgba8Image& image);
