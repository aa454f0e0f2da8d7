// Resize targets, the Lanczos3 resampler and flattening onto white.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/image.h"
#include "app/settings.h"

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

/// Brings the image to the target with a Lanczos3 filter; the same image when the size already matches.
/// Fails with MSG_IMAGE_TOO_LARGE when the new size exceeds MAX_PIXELS, or with a message when the
/// buffer cannot be allocated; nothing is allocated before those tests.
std::expected<Rgba8Image, std::string> apply_resize(Rgba8Image image, const ResizeTarget& target);

/// Which pass the resampler runs first; Auto picks the cheaper order that fits in memory.
enum class ResampleOrder { Auto, HorizontalFirst, VerticalFirst };

/// Which vector kernels the resampler runs: the widest this CPU offers, or the baseline ones.
enum class ResampleKernels { Best, Baseline };

/// A new image of exactly width x height (each at least 1), Lanczos3, alpha-weighted; fails like apply_resize.
std::expected<Rgba8Image, std::string> resample_lanczos3(const Rgba8Image& image, std::uint32_t width,
                                                         std::uint32_t height,
                                                         ResampleOrder order = ResampleOrder::Auto,
                                                         ResampleKernels kernels = ResampleKernels::Best);

/// Composites every pixel over opaque white in place; alpha becomes 255.
void flatten_onto_white(Rgba8Image& image);
