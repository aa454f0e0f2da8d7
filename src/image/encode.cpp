/*
 * Encodes the image either once at the request's quality or through a quality search against a
 * byte budget. In both modes the source metadata is attached before the size is known. A budget
 * search therefore measures each probe at the size it will be written.
 */
#include "image/encode.h"

#include <utility>

#include "enc/encode.h"

namespace {

// The encoded bytes with the request's metadata carried, as far as the output can take it.
Result<Bytes> with_metadata(Result<Bytes> bytes, const EncodeRequest& request) {
    // A failed encode and a request without metadata pass through untouched.
    if (!bytes || request.metadata == nullptr) return bytes;
    // When the output can carry none of the metadata, attach_metadata gives nothing and the bare
    // bytes are kept.
    if (auto carried = attach_metadata(*request.metadata, *bytes)) return std::move(*carried);
    return bytes;
}

}  // namespace

Result<EncodeResult> encode_output(const Rgba8Image& image, const EncodeRequest& request) {
    return guard_allocation([&]() -> Result<EncodeResult> {
        if (request.budget) {
            // The plan splits the request's threads between probes run ahead and the threads each
            // probe's encoder gets.
            const SearchPlan plan = plan_search(request.threads);
            auto encodes = LossyEncodes::prepare(image, request.format);
            if (!encodes) return std::unexpected(std::move(encodes.error()));
            return search_target_size(
                [&](std::uint8_t quality) { return with_metadata(encodes->encode(quality, plan.probe_threads), request); },
                *request.budget, plan.run_ahead);
        }
        auto bytes = with_metadata(
            encode_image(image, request.format, request.quality, request.lossless, request.threads), request);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // The fixed-quality path reports its own quality and counts the budget as met.
        return EncodeResult{std::move(*bytes), request.quality, true};
    });
}
