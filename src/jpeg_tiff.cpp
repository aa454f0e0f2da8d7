/*
 * JPEG encoding fails with the text "stub", and TIFF wrapping returns no bytes.
 */
#include "jpeg_tiff.h"
// stub
std::expected<Bytes, std::string> encode_jpeg(const Rgba8Image&, std::uint8_t) { return std::unexpected("stub"); }
Bytes wrap_jpeg_in_tiff(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t) { return {}; }
