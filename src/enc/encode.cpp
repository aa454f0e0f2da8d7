#include "enc/encode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <avif/avif.h>
#include <libimagequant.h>
#include <omp.h>
#include <spng.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include "enc/jpeg.h"
#include "image/messages.h"
#include "util/owned.h"

namespace {

// ---- indexed and RGBA PNG -------------------------------------------------------------------

struct PaletteStep {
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

using SpngCtx = Owned<spng_ctx, spng_ctx_free>;

// Appends the PNG stream to the result vector as libspng writes it.
int append_to_bytes(spng_ctx*, void* user, void* data, std::size_t length) {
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
    SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return std::unexpected(SPNG_EMEM);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = color_type;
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

    const Owned<liq_attr, liq_attr_destroy> attr(liq_attr_create());
    if (!attr) return std::unexpected(map_quantize_error(LIQ_OUT_OF_MEMORY));
    liq_set_speed(attr.get(), QUANTIZER_SPEED);
    liq_set_max_colors(attr.get(), static_cast<int>(palette_colors_for_quality(quality)));

    // libimagequant reports no code when it refuses an image: only sides out of its range do that.
    const Owned<liq_image, liq_image_destroy> liq_img(liq_image_create_rgba(
        attr.get(), image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0.0));
    if (!liq_img) return std::unexpected(map_quantize_error(LIQ_VALUE_OUT_OF_RANGE));

    liq_result* raw_result = nullptr;
    liq_error err = liq_image_quantize(liq_img.get(), attr.get(), &raw_result);
    const Owned<liq_result, liq_result_destroy> result(raw_result);
    if (err != LIQ_OK) return std::unexpected(map_quantize_error(err));
    liq_set_dithering_level(result.get(), DITHERING_LEVEL);

    Bytes indices(std::size_t{image.width} * image.height);
    err = liq_write_remapped_image(result.get(), liq_img.get(), indices.data(), indices.size());
    if (err != LIQ_OK) return std::unexpected(map_quantize_error(err));
    const liq_palette* palette = liq_get_palette(result.get());

    spng_plte plte{};
    spng_trns trns{};
    plte.n_entries = palette->count;
    trns.n_type3_entries = palette->count;
    bool needs_trns = false;
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color& c = palette->entries[i];
        plte.entries[i] = spng_plte_entry{c.r, c.g, c.b, 255};
        trns.type3_alpha[i] = c.a;
        needs_trns = needs_trns || c.a != 255;
    }

    Bytes out;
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
    const std::unique_ptr<WebPPicture, decltype(&WebPPictureFree)> picture_guard(&picture, WebPPictureFree);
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
    return Bytes(writer.mem, writer.mem + writer.size);
}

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
    return std::unexpected(std::string(MSG_PROCESSING_FAILED));
}

// ---- AVIF -----------------------------------------------------------------------------------

constexpr int AVIF_SPEED_LOSSY = 6;
constexpr int AVIF_SPEED_LOSSLESS = 4;
constexpr std::uint8_t AVIF_LOSSLESS_QUALITY = 100;


bool has_transparency(const Rgba8Image& image) {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
        if (image.pixels[i] != 255) return true;
    }
    return false;
}

std::string avif_error(avifResult result) { return friendly_error_message(avifResultToString(result)); }

std::expected<Bytes, std::string> encode_avif(const Rgba8Image& image, std::uint8_t quality, bool lossless) {
    // Lossless needs an exact colour transform: the identity matrix (G, B, R stored as they are) at full
    // chroma resolution. Lossy output takes 4:2:0 with the BT.601 matrix, the usual AVIF form and far
    // smaller; libavif converts "unspecified" with BT.601 too, but the file names it so that every decoder
    // inverts the same matrix.
    const avifPixelFormat yuv_format = lossless ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420;
    const Owned<avifImage, avifImageDestroy> avif(avifImageCreate(image.width, image.height, 8, yuv_format));
    if (!avif) return std::unexpected(avif_error(AVIF_RESULT_OUT_OF_MEMORY));
    avif->yuvRange = AVIF_RANGE_FULL;
    avif->matrixCoefficients = lossless ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT601;

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, avif.get());
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = const_cast<std::uint8_t*>(image.pixels.data());  // only read by the conversion
    rgb.rowBytes = image.width * 4;
    // An opaque image gets no alpha plane at all.
    rgb.ignoreAlpha = has_transparency(image) ? AVIF_FALSE : AVIF_TRUE;
    avifResult result = avifImageRGBToYUV(avif.get(), &rgb);
    if (result != AVIF_RESULT_OK) return std::unexpected(avif_error(result));

    const Owned<avifEncoder, avifEncoderDestroy> encoder(avifEncoderCreate());
    if (!encoder) return std::unexpected(avif_error(AVIF_RESULT_OUT_OF_MEMORY));
    const int quantizer = avif_quantizer_for_quality(lossless ? AVIF_LOSSLESS_QUALITY : quality);
    encoder->speed = lossless ? AVIF_SPEED_LOSSLESS : AVIF_SPEED_LOSSY;
    encoder->minQuantizer = quantizer;
    encoder->maxQuantizer = quantizer;
    encoder->minQuantizerAlpha = quantizer;
    encoder->maxQuantizerAlpha = quantizer;

    avifRWData output = AVIF_DATA_EMPTY;
    const Owned<avifRWData, avifRWDataFree> output_guard(&output);
    result = avifEncoderWrite(encoder.get(), avif.get(), &output);
    if (result != AVIF_RESULT_OK) return std::unexpected(avif_error(result));
    return Bytes(output.data, output.data + output.size);
}

// ---- lossless TIFF --------------------------------------------------------------------------

// The text of a failure that libtiff reported without a message of its own.
constexpr std::string_view TIFF_WRITE_FAILED = "TIFF encoder failed";

// A growable in-memory file; libtiff seeks back to patch offsets, so writes may land anywhere.
struct MemoryFile {
    Bytes data;
    std::uint64_t position = 0;
};

MemoryFile& memory_file(thandle_t handle) { return *static_cast<MemoryFile*>(handle); }

tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& file = memory_file(handle);
    if (size <= 0 || file.position >= file.data.size()) return 0;
    const std::size_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file.data.size() - file.position);
    std::memcpy(buffer, file.data.data() + file.position, count);
    file.position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t memory_write(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& file = memory_file(handle);
    if (size <= 0) return 0;
    try {
        const std::uint64_t end = file.position + static_cast<std::uint64_t>(size);
        if (end > file.data.size()) file.data.resize(end);
        std::memcpy(file.data.data() + file.position, buffer, static_cast<std::size_t>(size));
        file.position = end;
        return size;
    } catch (const std::exception&) {
        return -1;
    }
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    MemoryFile& file = memory_file(handle);
    const std::int64_t base = whence == SEEK_CUR   ? static_cast<std::int64_t>(file.position)
                              : whence == SEEK_END ? static_cast<std::int64_t>(file.data.size())
                                                   : 0;
    const std::int64_t target = base + static_cast<std::int64_t>(offset);
    if (target < 0) return static_cast<toff_t>(-1);
    file.position = static_cast<std::uint64_t>(target);
    return file.position;
}

toff_t memory_size(thandle_t handle) { return memory_file(handle).data.size(); }
int memory_close(thandle_t) { return 0; }
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

// Keeps libtiff's first error text ("module: message") and stops it reaching the global handlers.
int capture_tiff_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto& text = *static_cast<std::string*>(user);
    if (text.empty()) {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        if (module != nullptr && *module != '\0') text = std::string(module) + ": ";
        text += buffer;
    }
    return 1;
}

int ignore_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }


std::expected<Bytes, std::string> encode_lossless_tiff(const Rgba8Image& image) {
    std::string error_text;
    const auto failure = [&error_text] {
        return std::unexpected(friendly_error_message(error_text.empty() ? TIFF_WRITE_FAILED : error_text));
    };

    const Owned<TIFFOpenOptions, TIFFOpenOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return failure();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), capture_tiff_error, &error_text);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_tiff_warning, nullptr);

    MemoryFile file;
    Owned<TIFF, TIFFClose> tiff(TIFFClientOpenExt("memory", "w", &file, memory_read, memory_write,
                                                            memory_seek, memory_close, memory_size, memory_map,
                                                            memory_unmap, options.get()));
    if (!tiff) return failure();
    TIFF* tif = tiff.get();
    const std::uint16_t extra_samples[] = {EXTRASAMPLE_UNASSALPHA};
    const bool fields_set = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width) &&
                            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height) &&
                            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
                            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4) &&
                            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra_samples) &&
                            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
                            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
                            TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
                            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (!fields_set) return failure();

    // The predictor differences the row in place, so each row goes through a scratch copy.
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    Bytes row;
    try {
        row.resize(row_bytes);
    } catch (const std::bad_alloc&) {
        return std::unexpected(friendly_error_message(std::strerror(ENOMEM)));
    }
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::copy_n(image.pixels.data() + y * row_bytes, row_bytes, row.data());
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return failure();
    }
    if (!TIFFWriteDirectory(tif)) return failure();
    tiff.reset();
    return std::move(file.data);
}

// ---- JPEG-in-TIFF ---------------------------------------------------------------------------

std::expected<Bytes, std::string> encode_jpeg_tiff(const Rgba8Image& image, std::uint8_t quality) {
    auto jpeg = encode_jpeg(image, quality);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    return wrap_jpeg_in_tiff(*jpeg, image.width, image.height);
}

}  // namespace

unsigned palette_colors_for_quality(std::uint8_t quality) {
    for (const PaletteStep& step : PALETTE_SIZES) {
        if (quality >= step.min_quality) return step.colors;
    }
    return PALETTE_SIZES.back().colors;
}

int avif_quantizer_for_quality(std::uint8_t quality) {
    // round((100 - q) * 63 / 100), halves away from zero, in integers.
    const int q = std::clamp<int>(quality, 1, 100);
    return ((100 - q) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
}

std::expected<Bytes, std::string> encode_image(const Rgba8Image& image, std::string_view format,
                                               std::uint8_t quality, bool lossless) {
    const std::uint8_t q = std::clamp<std::uint8_t>(quality, 1, 100);
    if (format == "png") return lossless ? encode_rgba_png(image) : encode_indexed_png(image, q);
    if (format == "webp") return encode_webp(image, q, lossless);
    if (format == "avif") return encode_avif(image, q, lossless);
    if (format == "tiff") return lossless ? encode_lossless_tiff(image) : encode_jpeg_tiff(image, q);
    return encode_jpeg(image, q);
}

void set_encoder_threads(unsigned threads) { omp_set_num_threads(static_cast<int>(threads == 0 ? 1 : threads)); }
