#include "image/encode.h"

#include <utility>

#include "enc/encode.h"

namespace {

// The encoded bytes with the request's metadata carried, as far as the output can take it.
Result<Bytes> encode_with_metadata(const Rgba8Image& image, const EncodeRequest& request, std::uint8_t quality,
                                   bool lossless, unsigned threads) {
    auto bytes = encode_image(image, request.format, quality, lossless, threads);
    if (!bytes || request.metadata == nullptr) return bytes;
    if (auto carried = attach_metadata(*request.metadata, *bytes)) return std::move(*carried);
    return bytes;
}

}  // namespace

Result<EncodeResult> encode_output(const Rgba8Image& image, const EncodeRequest& request) {
    return guard_allocation([&]() -> Result<EncodeResult> {
        if (request.budget) {
            const SearchPlan plan = plan_search(request.threads);
            return search_target_size(
                [&](std::uint8_t quality) {
                    return encode_with_metadata(image, request, quality, false, plan.probe_threads);
                },
                *request.budget, plan.run_ahead);
        }
        auto bytes = encode_with_metadata(image, request, request.quality, request.lossless, request.threads);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return EncodeResult{std::move(*bytes), request.quality, true};
    });
}
