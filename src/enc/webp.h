// WebP encoding through libwebp.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/image.h"

/// A lossy (quality, method 5, sharp RGB-to-YUV) or lossless WebP; when libwebp refuses, one more
/// attempt with plainer settings. With `threads` above 1 libwebp may work on a second thread; the
/// bytes are the same. Fails with Failed when both attempts are refused.
Result<Bytes> encode_webp(const Rgba8Image& image, std::uint8_t quality, bool lossless, unsigned threads = 1);
