#include "target_size.h"
// stub
std::expected<EncodeResult, std::string> encode_to_target_size(const Rgba8Image&, std::string_view, std::uint64_t) { return std::unexpected("stub"); }
