// Encoding an RGBA8 image into the complete bytes of an output file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/image.h"

/// Encodes as "png", "webp", "avif", "tiff" or (any other text) JPEG at the quality, clamped to
/// 1..100; the error is the user message.
std::expected<Bytes, std::string> encode_image(const Rgba8Image& image, std::string_view format,
                                               std::uint8_t quality, bool lossless);

/// The largest palette of the indexed PNG at this (clamped) quality.
unsigned palette_colors_for_quality(std::uint8_t quality);

/// The AV1 quantiser (0 best .. 63 worst) of colour and alpha for an AVIF at this quality (1..100).
int avif_quantizer_for_quality(std::uint8_t quality);

/// Sets how many threads the palette quantiser may use for encodes made on the calling thread
/// (batch workers share the processors, so each takes its part of them).
void set_encoder_threads(unsigned threads);
