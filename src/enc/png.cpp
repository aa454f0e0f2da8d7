#include "enc/png.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <climits>
#include <new>
#include <string_view>
#include <utility>

#include <libimagequant.h>
#include <omp.h>
#include <spng.h>
#include <zlib.h>

#include "util/memory.h"
#include "util/owned.h"

namespace {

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

constexpr std::array<std::pair<liq_error, std::string_view>, 7> QUANTIZE_ERROR_NAMES = {{
    {LIQ_QUALITY_TOO_LOW, "QUALITY_TOO_LOW"},
    {LIQ_VALUE_OUT_OF_RANGE, "VALUE_OUT_OF_RANGE"},
    {LIQ_OUT_OF_MEMORY, "OUT_OF_MEMORY"},
    {LIQ_ABORTED, "ABORTED"},
    {LIQ_BUFFER_TOO_SMALL, "BUFFER_TOO_SMALL"},
    {LIQ_INVALID_POINTER, "INVALID_POINTER"},
    {LIQ_UNSUPPORTED, "UNSUPPORTED"},
}};

// A quantiser failure, by the name the quantiser gives it.
std::unexpected<Error> map_quantize_error(liq_error code) {
    for (const auto& [known, name] : QUANTIZE_ERROR_NAMES)
        if (known == code) return fail_library(std::string(name));
    return fail_library("INTERNAL_ERROR");
}

// A PNG writer failure, by its display text.
std::unexpected<Error> map_display_error(int spng_code) { return fail_library(spng_strerror(spng_code)); }

// libimagequant 2.17 leaves a buffer behind on every image above 4 megapixels: it converts such an
// image one row at a time, into a row buffer (the width times 16 bytes, times the threads) that
// liq_image_destroy does not free, and a batch of many large palette PNGs would grow by that much a
// file. The quantiser's objects are therefore made with an allocator that records which encode
// (the calling thread's) each allocation belongs to; once every object of an encode is destroyed,
// what the encode still holds is freed.
class QuantiserMemory {
public:
    QuantiserMemory() : previous_(current_encode) { current_encode = this; }
    ~QuantiserMemory() {
        current_encode = previous_;
        std::vector<void*> left;
        {
            std::lock_guard guard(lock());
            for (auto it = owners().begin(); it != owners().end();) {
                if (it->second == this) {
                    left.push_back(it->first);
                    it = owners().erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (void* p : left) std::free(p);
    }
    QuantiserMemory(const QuantiserMemory&) = delete;
    QuantiserMemory& operator=(const QuantiserMemory&) = delete;

    static void* allocate(std::size_t size) {
        void* p = std::malloc(size);
        if (p != nullptr && current_encode != nullptr) {
            try {
                std::lock_guard guard(lock());
                owners().emplace(p, current_encode);
            } catch (...) {
                // Not recorded: the memory is only left to the library, as without the record.
            }
        }
        return p;
    }

    static void release(void* p) {
        if (p == nullptr) return;
        {
            std::lock_guard guard(lock());
            owners().erase(p);
        }
        std::free(p);
    }

private:
    static std::mutex& lock() {
        static std::mutex mutex;
        return mutex;
    }
    static std::unordered_map<void*, const QuantiserMemory*>& owners() {
        static std::unordered_map<void*, const QuantiserMemory*> map;
        return map;
    }
    static thread_local const QuantiserMemory* current_encode;
    const QuantiserMemory* previous_;
};

thread_local const QuantiserMemory* QuantiserMemory::current_encode = nullptr;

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
Result<SpngCtx> png_encoder(Bytes& out, int filter_choice, int strategy, const Rgba8Image& image,
                            std::uint8_t color_type) {
    SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return fail(ErrorKind::OutOfMemory);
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
    if (err != 0) return map_display_error(err);
    return ctx;
}

}  // namespace

unsigned palette_colors_for_quality(std::uint8_t quality) {
    for (const PaletteStep& step : PALETTE_SIZES) {
        if (quality >= step.min_quality) return step.colors;
    }
    return PALETTE_SIZES.back().colors;
}

Result<Bytes> encode_indexed_png(const Rgba8Image& image, std::uint8_t quality, unsigned threads) {
    // The quantiser takes int sides; anything larger is out of its range.
    if (image.width > INT_MAX || image.height > INT_MAX) return map_quantize_error(LIQ_VALUE_OUT_OF_RANGE);

    const QuantiserMemory memory;  // declared first: it outlives every quantiser object below
    const Owned<liq_attr, liq_attr_destroy> attr(
        liq_attr_create_with_allocator(QuantiserMemory::allocate, QuantiserMemory::release));
    if (!attr) return map_quantize_error(LIQ_OUT_OF_MEMORY);
    liq_set_speed(attr.get(), QUANTIZER_SPEED);
    liq_set_max_colors(attr.get(), static_cast<int>(palette_colors_for_quality(quality)));

    // libimagequant reports no code when it refuses an image: only sides out of its range do that.
    const Owned<liq_image, liq_image_destroy> liq_img(liq_image_create_rgba(
        attr.get(), image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0.0));
    if (!liq_img) return map_quantize_error(LIQ_VALUE_OUT_OF_RANGE);

    // The quantiser runs an OpenMP team of this thread's size. OpenMP ends the whole process when
    // it cannot start a thread (its stacks take address space), so under an address-space limit the
    // quantiser works alone.
    if (address_space_limit()) threads = 1;
    omp_set_num_threads(static_cast<int>(threads == 0 ? 1 : threads));
    liq_result* raw_result = nullptr;
    liq_error err = liq_image_quantize(liq_img.get(), attr.get(), &raw_result);
    const Owned<liq_result, liq_result_destroy> result(raw_result);
    if (err != LIQ_OK) return map_quantize_error(err);
    liq_set_dithering_level(result.get(), DITHERING_LEVEL);

    Bytes indices(std::size_t{image.width} * image.height);
    err = liq_write_remapped_image(result.get(), liq_img.get(), indices.data(), indices.size());
    if (err != LIQ_OK) return map_quantize_error(err);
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
    if (!ctx) return std::unexpected(ctx.error());
    int png_err = spng_set_plte(ctx->get(), &plte);
    if (png_err == 0 && needs_trns) png_err = spng_set_trns(ctx->get(), &trns);
    if (png_err == 0) {
        png_err = spng_encode_image(ctx->get(), indices.data(), indices.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    }
    if (png_err != 0) return map_display_error(png_err);
    return out;
}

Result<Bytes> encode_rgba_png(const Rgba8Image& image) {
    constexpr int ADAPTIVE = SPNG_FILTER_CHOICE_SUB | SPNG_FILTER_CHOICE_UP | SPNG_FILTER_CHOICE_AVG |
                             SPNG_FILTER_CHOICE_PAETH;
    Bytes out;
    out.reserve(image.pixels.size() / 4 + 1024);
    auto ctx = png_encoder(out, ADAPTIVE, Z_FILTERED, image, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    if (!ctx) return std::unexpected(ctx.error());
    const int err =
        spng_encode_image(ctx->get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (err != 0) return map_display_error(err);
    return out;
}
