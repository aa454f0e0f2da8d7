// The forward DCT of the JPEG encoder, in floating point.
#pragma once

#include <span>

/// The 8x8 DCT of the level-shifted samples (row-major) in JPEG's scale: out[0] is eight times
/// their mean, and the transform is orthonormal.
void forward_dct(std::span<const float, 64> samples, std::span<float, 64> out);
