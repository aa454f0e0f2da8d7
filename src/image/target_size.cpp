#include "image/target_size.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "enc/encode.h"

namespace {

constexpr int LOWEST_QUALITY = 5;
constexpr int HIGHEST_QUALITY = 95;
constexpr int MAX_ENCODES = 8;

// The smallest and the best output may be the same buffer, so they share it instead of copying.
struct Probe {
    std::shared_ptr<Bytes> bytes;
    std::uint8_t quality = 0;
};

// The midpoint, halves away from zero, held in the u8 range.
std::uint8_t probe_quality(int lo, int hi) {
    const double mid = std::round((static_cast<double>(lo) + static_cast<double>(hi)) * 0.5);
    return static_cast<std::uint8_t>(std::clamp(mid, 0.0, 255.0));
}

EncodeResult take(std::optional<Probe>& kept, bool target_met) {
    Probe probe = std::move(*kept);
    kept.reset();
    return EncodeResult{std::move(*probe.bytes), probe.quality, target_met};
}

}  // namespace

Result<EncodeResult> search_target_size(const ProbeEncoder& encode, std::uint64_t budget) {
    int lo = LOWEST_QUALITY;
    int hi = HIGHEST_QUALITY;
    int encodes = 0;
    std::optional<Probe> smallest;
    std::optional<Probe> best;

    while (lo <= hi && encodes < MAX_ENCODES) {
        const std::uint8_t q = probe_quality(lo, hi);
        auto encoded = encode(q);
        ++encodes;
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        const std::size_t length = encoded->size();
        const bool fits = length <= budget;
        const bool is_smallest = !smallest || length < smallest->bytes->size();
        const bool is_best = fits && (!best || length > best->bytes->size());
        if (fits) {
            lo = q + 1;
        } else {
            hi = q - 1;
        }
        if (!is_smallest && !is_best) continue;  // dropped
        Probe probe{std::make_shared<Bytes>(std::move(*encoded)), q};
        if (is_smallest) smallest = probe;
        if (is_best) best = std::move(probe);
    }

    if (best) {
        smallest.reset();
        return take(best, true);
    }
    if (smallest) return take(smallest, false);
    return fail(ErrorKind::Failed);  // unreachable: the window 5..95 is never empty
}

Result<EncodeResult> encode_to_target_size(const Rgba8Image& image, std::string_view format, std::uint64_t budget,
                                           unsigned threads) {
    return guard_allocation([&] {
        return search_target_size(
            [&](std::uint8_t quality) { return encode_image(image, format, quality, false, threads); }, budget);
    });
}
