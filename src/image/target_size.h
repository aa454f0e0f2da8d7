// The quality search that comes closest to a byte budget from below.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/image.h"

struct EncodeResult {
    Bytes bytes;
    std::uint8_t quality = 0;
    bool target_met = false;
};

/// Bisects the quality in 5..95 (lossy encodes only, up to `threads` threads each) and returns the
/// longest output within the budget, or the shortest one seen with target_met false. Fails with the
/// first encoder failure.
Result<EncodeResult> encode_to_target_size(const Rgba8Image& image, std::string_view format, std::uint64_t budget,
                                           unsigned threads = 1);

/// One probe of the search: the encoded bytes at this quality, or the encoder's failure.
using ProbeEncoder = std::function<Result<Bytes>(std::uint8_t quality)>;

/// The same search with any probe encoder; fails with the first probe failure, unchanged.
Result<EncodeResult> search_target_size(const ProbeEncoder& encode, std::uint64_t budget);
