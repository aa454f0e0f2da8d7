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

/// Bisects the quality in 5..95 (lossy encodes only; the `threads` spread over the probes as
/// plan_search says) and returns the longest output within the budget, or the shortest one seen
/// with target_met false. Fails with the first encoder failure. The result does not depend on
/// `threads`.
Result<EncodeResult> encode_to_target_size(const Rgba8Image& image, std::string_view format, std::uint64_t budget,
                                           unsigned threads = 1);

/// How a search spends the encoder threads it is given.
struct SearchPlan {
    bool run_ahead = false;      ///< the probes that may follow a probe are encoded at the same time as it
    unsigned probe_threads = 1;  ///< encoder threads of each probe
    unsigned probes_at_once = 1; ///< the most probes being encoded at any moment
};

/// The plan for `threads` encoder threads: with more than one (and no address-space limit, under
/// which encodes at the same time could fail where encodes in turn do not), the probes run ahead
/// with a third of the threads each, at least one; otherwise one probe at a time with all of them.
SearchPlan plan_search(unsigned threads);

/// One probe of the search: the encoded bytes at this quality, or the encoder's failure.
using ProbeEncoder = std::function<Result<Bytes>(std::uint8_t quality)>;

/// The same search with any probe encoder; fails with the first probe failure, unchanged. With
/// `run_ahead`, the two probes that may follow each probe (the one after a fit and the one after a
/// miss) are encoded at the same time as it, on threads of their own, so `encode` must be callable
/// from several threads at once; the probes measured, their order and the result are those of the
/// search without it, and a probe that the search never measures plays no part, its failure
/// included.
Result<EncodeResult> search_target_size(const ProbeEncoder& encode, std::uint64_t budget, bool run_ahead = false);
