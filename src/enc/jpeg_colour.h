// Colour conversion and chroma downsampling of the JPEG encoder, in whole sample levels rounded as
// libjpeg rounds them: the decoder's own rounding then meets the encoder's, and a flat colour comes
// back as itself wherever the quantisation steps allow it.
#pragma once

#include <cstdint>
#include <span>

/// Y, Cb and Cr of each RGBA pixel (alpha ignored) as libjpeg's fixed-point conversion gives them,
/// level-shifted to -128..127; each output holds at least one sample per pixel.
void convert_to_ycbcr(std::span<const std::uint8_t> rgba, std::span<float> y, std::span<float> cb, std::span<float> cr);

/// The means of the 2x2 cells of two rows of level-shifted whole samples (out[x] from columns 2x and
/// 2x+1 of both), rounded down after a bias of 1 at even and 2 at odd x as libjpeg's 2x2
/// downsampling rounds them; each row holds at least 2 x out.size() samples.
void downsample_2x2(std::span<const float> upper, std::span<const float> lower, std::span<float> out);
