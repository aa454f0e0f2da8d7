// The progressive JPEG encoder and the JPEG-in-TIFF container.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/image.h"

/// A progressive, Huffman-optimised JPEG of the RGB bytes (alpha dropped); quality 1..100,
/// 4:2:0 below 90 and 4:4:4 from 90. The error is the user message.
std::expected<Bytes, std::string> encode_jpeg(const Rgba8Image& image, std::uint8_t quality);

/// The JPEG stream as the single strip of a little-endian TIFF with one 14-entry directory.
Bytes wrap_jpeg_in_tiff(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height);
