// The Lanczos3 resampler with its vector kernels.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/image.h"

/// Which pass the resampler runs first; Auto picks the cheaper order that fits in memory.
enum class ResampleOrder { Auto, HorizontalFirst, VerticalFirst };

/// Which vector kernels the resampler runs: the widest this CPU offers, or the baseline ones.
enum class ResampleKernels { Best, Baseline };

/// A new image of exactly width x height (each at least 1), Lanczos3 with alpha-weighted colour.
/// Fails with TooLarge when the new size exceeds MAX_PIXELS, before anything is allocated.
Result<Rgba8Image> resample_lanczos3(const Rgba8Image& image, std::uint32_t width, std::uint32_t height,
                                     ResampleOrder order = ResampleOrder::Auto,
                                     ResampleKernels kernels = ResampleKernels::Best);
