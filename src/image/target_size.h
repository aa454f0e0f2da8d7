// The quality search that comes closest to a byte budget from below.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/image.h"

struct EncodeResult {
    Bytes bytes;
    std::uint8_t quality = 0;
    bool target_met = false;
};

/// Bisects the quality in 5..95 (lossy encodes only) and returns the longest output within the
/// budget, or the shortest one seen with target_met false; the error is the first encoder failure.
std::expected<EncodeResult, std::string> encode_to_target_size(const Rgba8Image& image, std::string_view format,
                                                               std::uint64_t budget);

/// One probe of the search: the encoded bytes at this quality, or the user message.
using ProbeEncoder = std::function<std::expected<Bytes, std::string>(std::uint8_t quality)>;

/// The same search with any probe encoder; the error is the first probe failure, unchanged.
std::expected<EncodeResult, std::string> search_target_size(const ProbeEncoder& encode, std::uint64_t budget);
