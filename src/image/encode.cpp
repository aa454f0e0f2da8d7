#include "image/encode.h"

#include "enc/encode.h"

Result<EncodeResult> encode_output(const Rgba8Image& image, const EncodeRequest& request) {
    if (request.budget) return encode_to_target_size(image, request.format, *request.budget, request.threads);
    return guard_allocation([&]() -> Result<EncodeResult> {
        auto bytes = encode_image(image, request.format, request.quality, request.lossless, request.threads);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return EncodeResult{std::move(*bytes), request.quality, true};
    });
}
