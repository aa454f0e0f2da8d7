#include "encode.h"
// stub
std::expected<Bytes, std::string> encode_image(const Rgba8Image&, std::string_view, std::uint8_t, bool) { return std::unexpected("stub"); }
unsigned palette_colors_for_quality(std::uint8_t) { return 256; }
