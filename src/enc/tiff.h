// TIFF output: the lossless LZW TIFF through libtiff, and the JPEG-in-TIFF container.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/image.h"

/// An 8-bit RGBA TIFF (unassociated alpha) with LZW compression and the horizontal predictor.
/// Fails with libtiff's first error text.
Result<Bytes> encode_lossless_tiff(const Rgba8Image& image);

/// The JPEG stream as the single strip of a little-endian TIFF with one 14-entry directory.
Bytes wrap_jpeg_in_tiff(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height);
