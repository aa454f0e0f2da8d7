/*
 * Picks one encoder from the format text, with JPEG for any unrecognised text. LossyEncodes
 * converts an "avif" image to YUV planes once, so each later quality only reruns the AV1 encoder;
 * other formats call encode_image again on the referenced image.
 */
#include "enc/encode.h"

#include <algorithm>

#include "enc/avif.h"
#include "enc/jpeg.h"
#include "enc/png.h"
#include "enc/tiff.h"
#include "enc/webp.h"

namespace {

// The JPEG is encoded first and then wrapped with the image's size; a JPEG failure passes on
// unchanged.
Result<Bytes> encode_jpeg_tiff(const Rgba8Image& image, std::uint8_t quality, unsigned threads) {
    auto jpeg = encode_jpeg(image, quality, threads);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    return wrap_jpeg_in_tiff(*jpeg, image.width, image.height);
}

}  // namespace

Result<Bytes> encode_image(const Rgba8Image& image, std::string_view format, std::uint8_t quality, bool lossless,
                           unsigned threads) {
    // Quality 0 becomes 1 and anything over 100 becomes 100.
    const std::uint8_t q = std::clamp<std::uint8_t>(quality, 1, 100);
    if (format == "png") return lossless ? encode_rgba_png(image) : encode_indexed_png(image, q, threads);
    if (format == "webp") return encode_webp(image, q, lossless, threads);
    if (format == "avif") return encode_avif(image, q, lossless, threads);
    if (format == "tiff") return lossless ? encode_lossless_tiff(image) : encode_jpeg_tiff(image, q, threads);
    return encode_jpeg(image, q, threads);
}

Result<LossyEncodes> LossyEncodes::prepare(const Rgba8Image& image, std::string_view format) {
    LossyEncodes encodes(image, format);
    // Only "avif" gets planes; for every other format avif_ stays null, so encode falls back to
    // encode_image.
    if (format == "avif") {
        auto frame = prepare_avif_frame(image, false);
        if (!frame) return std::unexpected(std::move(frame.error()));
        encodes.avif_ = std::make_shared<const AvifFrame>(std::move(*frame));
    }
    return encodes;
}

Result<Bytes> LossyEncodes::encode(std::uint8_t quality, unsigned threads) const {
    // The same 1..100 clamp as encode_image keeps these bytes equal to encode_image's lossy AVIF
    // output.
    if (avif_) return encode_avif_frame(*avif_, std::clamp<std::uint8_t>(quality, 1, 100), threads);
    return encode_image(*image_, format_, quality, false, threads);
}
