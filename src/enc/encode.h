// Encoding an RGBA8 image into the complete bytes of an output file.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/image.h"

/// Encodes as "png", "webp", "avif", "tiff" or (any other text) JPEG at the quality, clamped to
/// 1..100; an encoder that can use threads may use up to `threads` of them.
/// Fails with the encoder's error.
Result<Bytes> encode_image(const Rgba8Image& image, std::string_view format, std::uint8_t quality, bool lossless,
                           unsigned threads = 1);
