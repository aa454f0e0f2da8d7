// Encoding an RGBA8 image into the complete bytes of an output file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/image.h"

/// Encodes as "png", "webp", "avif", "tiff" or (any other text) JPEG at the quality, clamped to
/// 1..100; an encoder that can use threads may use up to `threads` of them.
/// Fails with the encoder's error.
Result<Bytes> encode_image(const Rgba8Image& image, std::string_view format, std::uint8_t quality, bool lossless,
                           unsigned threads = 1);

struct AvifFrame;

/// One image made ready for lossy encodes of one format at many qualities, such as the probes of a
/// byte-budget search: what no quality changes (the AVIF encoder's YUV planes) is computed once, when
/// it is made. It refers to the image, which must outlive it.
class LossyEncodes {
public:
    /// Fails as the format's first encode would, where the preparation already meets the failure.
    static Result<LossyEncodes> prepare(const Rgba8Image& image, std::string_view format);

    /// The bytes of encode_image(image, format, quality, false, threads); several threads may call
    /// this at the same time.
    Result<Bytes> encode(std::uint8_t quality, unsigned threads = 1) const;

private:
    LossyEncodes(const Rgba8Image& image, std::string_view format) : image_(&image), format_(format) {}

    const Rgba8Image* image_;
    std::string format_;
    std::shared_ptr<const AvifFrame> avif_;  // the AVIF planes, for "avif"
};
