/*
 * Encodes an RGBA image as WebP in memory through libwebp. encode_webp builds a configuration and
 * hands it to webp_attempt, which imports the pixels into a picture, validates the configuration
 * and collects the encoder's output through a memory writer. Guards free the picture and the
 * writer on every return. When the first configuration is refused, a second is built from fresh
 * defaults before the encode fails.
 */
#include "enc/webp.h"

#include <climits>
#include <memory>
#include <optional>

#include <webp/encode.h>

namespace {

constexpr float WEBP_PRESET_QUALITY = 75.0f;
constexpr int WEBP_METHOD = 5;

// One encode with this configuration; nothing when any step refuses.
std::optional<Bytes> webp_attempt(const Rgba8Image& image, const WebPConfig& config) {
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return std::nullopt;
    const std::unique_ptr<WebPPicture, decltype(&WebPPictureFree)> picture_guard(&picture, WebPPictureFree);
    // Width is held to INT_MAX / 4 so that the RGBA stride, width times 4, fits the int that the
    // import takes.
    if (image.width > INT_MAX / 4 || image.height > INT_MAX) return std::nullopt;
    picture.use_argb = 1;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    if (!WebPPictureImportRGBA(&picture, image.pixels.data(), static_cast<int>(image.width) * 4)) {
        return std::nullopt;
    }
    if (!WebPValidateConfig(&config)) return std::nullopt;

    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    const std::unique_ptr<WebPMemoryWriter, decltype(&WebPMemoryWriterClear)> writer_guard(&writer,
                                                                                        WebPMemoryWriterClear);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &picture)) return std::nullopt;
    // The bytes are copied out before writer_guard clears the writer's buffer on return.
    return Bytes(writer.mem, writer.mem + writer.size);
}

}  // namespace

Result<Bytes> encode_webp(const Rgba8Image& image, std::uint8_t quality, bool lossless, unsigned threads) {
    // libwebp's threading runs fixed parts of the work side by side (the alpha plane beside the
    // colour, two halves of the analysis) and merges them as one thread would: the same bytes.
    const int thread_level = threads > 1 ? 1 : 0;
    WebPConfig config;
    // Each attempt starts from WebPConfigInit's defaults, so no setting of the first carries into
    // the second; a failed init skips that attempt.
    if (WebPConfigInit(&config)) {
        config.lossless = lossless ? 1 : 0;
        config.quality = lossless ? 100.0f : static_cast<float>(quality);
        config.method = WEBP_METHOD;
        config.use_sharp_yuv = lossless ? 0 : 1;
        config.thread_level = thread_level;
        if (auto bytes = webp_attempt(image, config)) return std::move(*bytes);
    }

    if (WebPConfigInit(&config)) {
        config.lossless = lossless ? 1 : 0;
        // The fallback uses quality 75 rather than 100 when lossless, and enables alpha
        // compression when lossy. It leaves method and sharp YUV at their defaults.
        config.quality = lossless ? WEBP_PRESET_QUALITY : static_cast<float>(quality);
        config.alpha_compression = lossless ? 0 : 1;
        config.thread_level = thread_level;
        if (auto bytes = webp_attempt(image, config)) return std::move(*bytes);
    }
    return fail(ErrorKind::Failed);
}
