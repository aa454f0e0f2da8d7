#include "image/target_size.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "enc/encode.h"
#include "util/memory.h"

namespace {

constexpr int LOWEST_QUALITY = 5;
constexpr int HIGHEST_QUALITY = 95;
constexpr int MAX_ENCODES = 8;
constexpr unsigned PROBES_AT_ONCE = 3;  // a probe and the two that may follow it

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

// One search. Its invariant: every output measured so far is kept if it is the shortest one (the
// earliest of equal ones) or the longest that fits (the earliest of equal ones), and the window
// lo..hi holds the qualities that no measured probe has ruled out.
class Search {
public:
    explicit Search(std::uint64_t budget) : budget_(budget) {}

    bool done() const { return lo_ > hi_ || encodes_ >= MAX_ENCODES; }

    /// The quality of the next probe to measure.
    std::uint8_t next() const { return probe_quality(lo_, hi_); }

    /// The probe that would follow the next one if its output fits (or misses); nothing when the
    /// search would end there.
    std::optional<std::uint8_t> after_next(bool fits) const {
        const int q = next();
        const int lo = fits ? q + 1 : lo_;
        const int hi = fits ? hi_ : q - 1;
        if (lo > hi || encodes_ + 1 >= MAX_ENCODES) return std::nullopt;
        return probe_quality(lo, hi);
    }

    /// Measures the next probe's output; its failure ends the search.
    Result<void> measure(Result<Bytes> encoded) {
        const std::uint8_t q = next();
        ++encodes_;
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        const std::size_t length = encoded->size();
        const bool fits = length <= budget_;
        const bool is_smallest = !smallest_ || length < smallest_->bytes->size();
        const bool is_best = fits && (!best_ || length > best_->bytes->size());
        if (fits) {
            lo_ = q + 1;
        } else {
            hi_ = q - 1;
        }
        if (!is_smallest && !is_best) return {};  // dropped
        Probe probe{std::make_shared<Bytes>(std::move(*encoded)), q};
        if (is_smallest) smallest_ = probe;
        if (is_best) best_ = std::move(probe);
        return {};
    }

    Result<EncodeResult> result() {
        if (best_) {
            smallest_.reset();
            return take(best_, true);
        }
        if (smallest_) return take(smallest_, false);
        return fail(ErrorKind::Failed);  // unreachable: the window 5..95 is never empty
    }

private:
    std::uint64_t budget_;
    int lo_ = LOWEST_QUALITY;
    int hi_ = HIGHEST_QUALITY;
    int encodes_ = 0;
    std::optional<Probe> smallest_;
    std::optional<Probe> best_;
};

// A probe encoded on a thread of its own before the search knows whether it needs it. Taking it
// waits for the encode (or, when no thread could be started, makes it then); dropping it waits
// too, and whatever it gave, failure or exception included, is forgotten.
class ProbeAhead {
public:
    ProbeAhead(const ProbeEncoder& encode, std::optional<std::uint8_t> quality) : encode_(encode), quality_(quality) {
        if (!quality_) return;
        try {
            thread_ = std::jthread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread: the probe is encoded on the caller's thread if it is taken.
        }
    }
    ProbeAhead(const ProbeAhead&) = delete;
    ProbeAhead& operator=(const ProbeAhead&) = delete;

    bool is_for(std::uint8_t quality) const { return quality_ == quality; }

    Result<Bytes> take() {
        if (thread_.joinable()) {
            thread_.join();
        } else if (!encoded_ && !thrown_) {
            return encode_(*quality_);
        }
        if (thrown_) std::rethrow_exception(thrown_);
        return std::move(*encoded_);
    }

private:
    void run() {
        try {
            encoded_ = encode_(*quality_);
        } catch (...) {
            thrown_ = std::current_exception();
        }
    }

    const ProbeEncoder& encode_;
    std::optional<std::uint8_t> quality_;
    std::optional<Result<Bytes>> encoded_;
    std::exception_ptr thrown_;
    std::jthread thread_;  // the last member: joined before the others go
};

Result<EncodeResult> search_in_turn(const ProbeEncoder& encode, Search& search) {
    while (!search.done()) {
        if (auto measured = search.measure(encode(search.next())); !measured)
            return std::unexpected(std::move(measured.error()));
    }
    return search.result();
}

// Each round encodes the next probe here and both probes that may follow it on threads of their
// own, then measures the next probe and the one of the two that the search asks for next.
Result<EncodeResult> search_ahead(const ProbeEncoder& encode, Search& search) {
    while (!search.done()) {
        const std::uint8_t q = search.next();
        ProbeAhead on_fit(encode, search.after_next(true));
        ProbeAhead on_miss(encode, search.after_next(false));
        if (auto measured = search.measure(encode(q)); !measured) return std::unexpected(std::move(measured.error()));
        if (search.done()) break;
        const std::uint8_t following = search.next();
        ProbeAhead* ahead = on_fit.is_for(following) ? &on_fit : on_miss.is_for(following) ? &on_miss : nullptr;
        auto encoded = ahead != nullptr ? ahead->take() : encode(following);
        if (auto measured = search.measure(std::move(encoded)); !measured)
            return std::unexpected(std::move(measured.error()));
    }
    return search.result();
}

}  // namespace

SearchPlan plan_search(unsigned threads) {
    threads = std::max(threads, 1u);
    if (threads == 1 || address_space_limit()) return {false, threads, 1};
    return {true, std::max(1u, threads / PROBES_AT_ONCE), PROBES_AT_ONCE};
}

Result<EncodeResult> search_target_size(const ProbeEncoder& encode, std::uint64_t budget, bool run_ahead) {
    Search search(budget);
    return run_ahead ? search_ahead(encode, search) : search_in_turn(encode, search);
}

Result<EncodeResult> encode_to_target_size(const Rgba8Image& image, std::string_view format, std::uint64_t budget,
                                           unsigned threads) {
    const SearchPlan plan = plan_search(threads);
    return guard_allocation([&]() -> Result<EncodeResult> {
        auto encodes = LossyEncodes::prepare(image, format);
        if (!encodes) return std::unexpected(std::move(encodes.error()));
        return search_target_size(
            [&](std::uint8_t quality) { return encodes->encode(quality, plan.probe_threads); }, budget,
            plan.run_ahead);
    });
}
