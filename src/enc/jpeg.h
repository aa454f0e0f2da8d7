// The progressive JPEG encoder.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/image.h"

/// A progressive, Huffman-optimised JPEG of the RGB bytes (alpha dropped); quality 1..100,
/// 4:2:0 below 90 and 4:4:4 from 90. The quantiser may use up to `threads` threads; the bytes are the
/// same at every count. Fails with Failed when libjpeg raises a fatal error (a side
/// above 65,500 say), or with the text of a step that refuses the data.
Result<Bytes> encode_jpeg(const Rgba8Image& image, std::uint8_t quality, unsigned threads = 1);
