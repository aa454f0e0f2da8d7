/*
 * Turns an RGBA image into the bytes of one output format, chosen by the format string after
 * quality is clamped to 1..100. PNG is either full RGBA (lossless) or quantised to a palette whose
 * size depends on the quality band. WebP tries a tuned configuration and then a plainer one. TIFF
 * wraps a JPEG encode. Any unmatched format falls back to JPEG. Both PNG paths share png_encoder,
 * which streams libspng's output into a vector owned by the caller, so that vector must outlive
 * the context.
 */
#include "encode.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <libimagequant.h>
#include <omp.h>
#include <spng.h>
#include <webp/encode.h>
#include <zlib.h>

#include "jpeg_tiff.h"
#include "messages.h"

namespace {

// ---- indexed and RGBA PNG -------------------------------------------------------------------

struct PaletteStep {
    // Lowest quality of the band; the table runs from high to low, so the first step a quality
    // reaches decides the colour count.
    std::uint8_t min_quality;
    unsigned colors;
};

// Maximum palette colours of the indexed PNG, by the lowest quality of each band.
constexpr std::array<PaletteStep, 9> PALETTE_SIZES = {{
    {95, 256}, {88, 224}, {80, 192}, {70, 160}, {60, 128}, {50, 96}, {40, 72}, {30, 48}, {0, 32},
}};

constexpr int QUANTIZER_SPEED = 3;
constexpr float DITHERING_LEVEL = 0.6f;
constexpr int PNG_DEFLATE_LEVEL = 9;

// Deleters let unique_ptr release each library handle on every early return below.
struct LiqAttrFree {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
};
struct LiqImageFree {
    void operator()(liq_image* p) const { liq_image_destroy(p); }
};
struct LiqResultFree {
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};
struct SpngFree {
    void operator()(spng_ctx* p) const { spng_ctx_free(p); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

// Appends the PNG stream to the result vector as libspng writes it.
int append_to_bytes(spng_ctx*, void* user, void* data, std::size_t length) {
    // An exception must not unwind through libspng's C code, so a failed allocation becomes
    // SPNG_IO_ERROR and the encode reports failure instead.
    try {
        auto* out = static_cast<Bytes*>(user);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out->insert(out->end(), bytes, bytes + length);
        return 0;
    } catch (const std::bad_alloc&) {
        return SPNG_IO_ERROR;
    }
}

// An encoder context writing into `out` with level-9 deflate, the given row filters and deflate
// strategy (plain for palette indices, Z_FILTERED for RGBA rows: the smaller file on photos each).
std::expected<SpngCtx, int> png_encoder(Bytes& out, int filter_choice, int strategy, const Rgba8Image& image,
                                        std::uint8_t color_type) {
    // Settings are applied in order and the first nonzero error skips the rest, so the caller sees
    // the earliest refusal.
    SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return std::unexpected(SPNG_EMEM);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = color_type;
    // libspng keeps &out, so `out` must stay alive as long as the context; both callers declare it
    // before the context, so it is destroyed later.
    int err = spng_set_png_stream(ctx.get(), append_to_bytes, &out);
    if (err == 0) err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, PNG_DEFLATE_LEVEL);
    if (err == 0) err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, strategy);
    if (err == 0) err = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, filter_choice);
    if (err == 0) err = spng_set_ihdr(ctx.get(), &ihdr);
    if (err != 0) return std::unexpected(err);
    return ctx;
}

std::expected<Bytes, std::string> encode_indexed_png(const Rgba8Image& image, std::uint8_t quality) {
    // The quantiser takes int sides; anything larger is out of its range.
    if (image.width > INT_MAX || image.height > INT_MAX) return std::unexpected(map_quantize_error(LIQ_VALUE_OUT_OF_RANGE));

    const std::unique_ptr<liq_attr, LiqAttrFree> attr(liq_attr_create());
    if (!attr) return std::unexpected(map_quantize_error(LIQ_OUT_OF_MEMORY));
    liq_set_speed(attr.get(), QUANTIZER_SPEED);
    // Example: quality 85 misses 95 and 88 and meets 80, so the palette is capped at 192 colours.
    liq_set_max_colors(attr.get(), static_cast<int>(palette_colors_for_quality(quality)));

    // libimagequant reports no code when it refuses an image: only sides out of its range do that.
    const std::unique_ptr<liq_image, LiqImageFree> liq_img(liq_image_create_rgba(
        attr.get(), image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0.0));
    if (!liq_img) return std::unexpected(map_quantize_error(LIQ_VALUE_OUT_OF_RANGE));

    liq_result* raw_result = nullptr;
    liq_error err = liq_image_quantize(liq_img.get(), attr.get(), &raw_result);
    // The result is wrapped before the error check so it is freed on every path; a null pointer
    // never reaches the deleter.
    const std::unique_ptr<liq_result, LiqResultFree> result(raw_result);
    if (err != LIQ_OK) return std::unexpected(map_quantize_error(err));
    // Set on the result before remapping, which is the step that applies the dithering.
    liq_set_dithering_level(result.get(), DITHERING_LEVEL);

    // One index byte per pixel, multiplied in size_t: 640 x 480 gives 307200 bytes.
    Bytes indices(std::size_t{image.width} * image.height);
    err = liq_write_remapped_image(result.get(), liq_img.get(), indices.data(), indices.size());
    if (err != LIQ_OK) return std::unexpected(map_quantize_error(err));
    const liq_palette* palette = liq_get_palette(result.get());

    spng_plte plte{};
    spng_trns trns{};
    // PLTE carries only RGB, so each entry's alpha goes to the matching tRNS slot.
    plte.n_entries = palette->count;
    trns.n_type3_entries = palette->count;
    bool needs_trns = false;
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color& c = palette->entries[i];
        plte.entries[i] = spng_plte_entry{c.r, c.g, c.b, 255};
        trns.type3_alpha[i] = c.a;
        // tRNS is written only when some entry is not fully opaque; an all-opaque palette needs no
        // chunk.
        needs_trns = needs_trns || c.a != 255;
    }

    Bytes out;
    // Only a capacity hint: a quarter of the index bytes plus room for headers and chunks.
    out.reserve(indices.size() / 4 + 1024);
    auto ctx = png_encoder(out, SPNG_FILTER_CHOICE_SUB, Z_DEFAULT_STRATEGY, image, SPNG_COLOR_TYPE_INDEXED);
    if (!ctx) return std::unexpected(map_display_error(spng_strerror(ctx.error())));
    int png_err = spng_set_plte(ctx->get(), &plte);
    if (png_err == 0 && needs_trns) png_err = spng_set_trns(ctx->get(), &trns);
    if (png_err == 0) {
        png_err = spng_encode_image(ctx->get(), indices.data(), indices.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    }
    if (png_err != 0) return std::unexpected(map_display_error(spng_strerror(png_err)));
    return out;
}

// Lets libspng choose among the four row filters for each row, keeping every pixel exact.
std::expected<Bytes, std::string> encode_rgba_png(const Rgba8Image& image) {
    constexpr int ADAPTIVE = SPNG_FILTER_CHOICE_SUB | SPNG_FILTER_CHOICE_UP | SPNG_FILTER_CHOICE_AVG |
                             SPNG_FILTER_CHOICE_PAETH;
    Bytes out;
    out.reserve(image.pixels.size() / 4 + 1024);
    auto ctx = png_encoder(out, ADAPTIVE, Z_FILTERED, image, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    if (!ctx) return std::unexpected(friendly_error_message(spng_strerror(ctx.error())));
    const int err =
        spng_encode_image(ctx->get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (err != 0) return std::unexpected(friendly_error_message(spng_strerror(err)));
    return out;
}

// ---- WebP -----------------------------------------------------------------------------------

constexpr float WEBP_PRESET_QUALITY = 75.0f;

// One encode with this configuration; nothing when any step refuses.
std::optional<Bytes> webp_attempt(const Rgba8Image& image, const WebPConfig& config) {
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return std::nullopt;
    // The guard frees the picture's buffers on every return after a successful init.
    const std::unique_ptr<WebPPicture, decltype(&WebPPictureFree)> picture_guard(&picture, WebPPictureFree);
    // The import stride is width * 4 as an int, so width is capped at INT_MAX / 4 to keep that
    // product from overflowing.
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
    // The writer's buffer is released when the function returns, so the bytes are copied out
    // first.
    const std::unique_ptr<WebPMemoryWriter, decltype(&WebPMemoryWriterClear)> writer_guard(&writer,
                                                                                        WebPMemoryWriterClear);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &picture)) return std::nullopt;
    return Bytes(writer.mem, writer.mem + writer.size);
}

// The first attempt uses method 5, plus sharp YUV conversion when lossy. If it fails, defaults are
// reinitialised and only the mode, quality and, for lossy output, alpha compression are set.
// Lossless output uses quality 100 in the first attempt and 75 in the second.
std::expected<Bytes, std::string> encode_webp(const Rgba8Image& image, std::uint8_t quality, bool lossless) {
    WebPConfig config;
    if (WebPConfigInit(&config)) {
        config.lossless = lossless ? 1 : 0;
        config.quality = lossless ? 100.0f : static_cast<float>(quality);
        config.method = 5;
        config.use_sharp_yuv = lossless ? 0 : 1;
        if (auto bytes = webp_attempt(image, config)) return std::move(*bytes);
    }

    if (WebPConfigInit(&config)) {
        config.lossless = lossless ? 1 : 0;
        config.quality = lossless ? WEBP_PRESET_QUALITY : static_cast<float>(quality);
        config.alpha_compression = lossless ? 0 : 1;
        if (auto bytes = webp_attempt(image, config)) return std::move(*bytes);
    }
    // Reached only when both attempts fail.
    return std::unexpected(std::string(MSG_PROCESSING_FAILED));
}

// ---- JPEG-in-TIFF ---------------------------------------------------------------------------

std::expected<Bytes, std::string> encode_jpeg_tiff(const Rgba8Image& image, std::uint8_t quality) {
    // A JPEG error is passed on unchanged; the TIFF wrapper gets the same image dimensions.
    auto jpeg = encode_jpeg(image, quality);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    return wrap_jpeg_in_tiff(*jpeg, image.width, image.height);
}

}  // namespace

// Example: quality 45 misses every band down to 50 and meets 40, giving 72 colours; quality 100
// gives 256.
unsigned palette_colors_for_quality(std::uint8_t quality) {
    for (const PaletteStep& step : PALETTE_SIZES) {
        if (quality >= step.min_quality) return step.colors;
    }
    return PALETTE_SIZES.back().colors;
}

std::expected<Bytes, std::string> encode_image(const Rgba8Image& image, std::string_view format,
                                               std::uint8_t quality, bool lossless) {
    // Out-of-range quality is pulled in: 0 becomes 1 and 150 becomes 100.
    const std::uint8_t q = std::clamp<std::uint8_t>(quality, 1, 100);
    // Lossless PNG ignores quality; lossy PNG uses it only to size the palette.
    if (format == "png") return lossless ? encode_rgba_png(image) : encode_indexed_png(image, q);
    if (format == "webp") return encode_webp(image, q, lossless);
    if (format == "avif") return std::unexpected(friendly_error_message("AVIF encoding is not available in this build"));
    if (format == "tiff") {
        if (lossless) return std::unexpected(friendly_error_message("Lossless TIFF encoding is not available in this build"));
        return encode_jpeg_tiff(image, q);
    }
    // Every format string not matched above, "jpeg" or otherwise, is encoded as JPEG.
    return encode_jpeg(image, q);
}

// Zero becomes 1 because OpenMP expects a positive thread count.
void set_encoder_threads(unsigned threads) { omp_set_num_threads(static_cast<int>(threads == 0 ? 1 : threads)); }
