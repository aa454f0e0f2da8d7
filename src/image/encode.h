// Encoding the working image into the bytes of an output file: at a quality, or to a byte budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/image.h"
#include "image/metadata.h"
#include "image/target_size.h"

struct EncodeRequest {
    std::string_view format;             ///< an output format name (any other text encodes JPEG)
    std::uint8_t quality = 78;           ///< the quality without a budget
    bool lossless = false;               ///< lossless encoding without a budget
    std::optional<std::uint64_t> budget; ///< the byte budget of the target mode
    unsigned threads = 1;                ///< threads an encoder may use (a search spreads them over its probes)
    const SourceMetadata* metadata = nullptr;  ///< carried into the output when given
};

/// Without a budget: the image encoded at the request's quality (the budget counts as met). With
/// one: the quality search's result (lossy encodes; `lossless` plays no part), where each probe is
/// measured with the metadata it will carry, so that the written file meets the budget whenever the
/// pixels can. The metadata, when given, is carried as far as the output can take it. The result
/// does not depend on `threads`. Fails with the encoder's error.
Result<EncodeResult> encode_output(const Rgba8Image& image, const EncodeRequest& request);
