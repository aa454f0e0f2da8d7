// AVIF encoding through libavif with the aom encoder.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/image.h"

/// An AVIF at this quality (1..100): lossy in 4:2:0 (BT.601, full range) at speed 6, or lossless in
/// 4:4:4 (identity matrix) at speed 4; an opaque image gets no alpha plane. Fails for an image that
/// libavif's own decoder would refuse (a side over 32768 pixels), and with libavif's text.
Result<Bytes> encode_avif(const Rgba8Image& image, std::uint8_t quality, bool lossless);

/// The AV1 quantiser (0 best .. 63 worst) of colour and alpha for an AVIF at this quality (1..100).
int avif_quantizer_for_quality(std::uint8_t quality);
