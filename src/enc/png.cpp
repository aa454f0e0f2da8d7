#include "enc/png.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libdeflate.h>
#include <libimagequant.h>
#include <omp.h>

#include "fmt/bytes.h"
#include "fmt/png_chunks.h"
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

// ---- the PNG stream ----------------------------------------------------------------------------

// Deflate level on libdeflate's scale (1 fastest .. 12 slowest), the level-9 setting of zlib's scale.
constexpr int DEFLATE_LEVEL = 9;

enum RowFilter : std::uint8_t { FILTER_NONE = 0, FILTER_SUB = 1, FILTER_UP = 2, FILTER_AVERAGE = 3, FILTER_PAETH = 4 };

constexpr std::uint8_t COLOR_TYPE_INDEXED = 3;
constexpr std::uint8_t COLOR_TYPE_RGBA = 6;
constexpr std::size_t RGBA_PIXEL_BYTES = 4;

// Rows this long or longer are written unfiltered rather than by the smallest sum: their sums
// could pass the 32-bit range, and the PNG files this program wrote before had such rows so.
constexpr std::size_t ADAPTIVE_ROW_LIMIT = std::size_t{1} << 24;

// The largest image side a PNG holds.
constexpr std::uint32_t PNG_SIDE_MAX = 0x7FFF'FFFF;

// A buffer that is not cleared when it is made (every byte is written before it is read), so that
// only the pages written are ever touched.
struct RawBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;

    explicit RawBytes(std::size_t length) : data(std::make_unique_for_overwrite<std::uint8_t[]>(length)), size(length) {}
};

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t color_type = 0;
};

// The sides a PNG can hold; the error names the side that it cannot.
Result<void> check_sides(const Rgba8Image& image) {
    if (image.width == 0 || image.width > PNG_SIDE_MAX) return fail_library("invalid image width");
    if (image.height == 0 || image.height > PNG_SIDE_MAX) return fail_library("invalid image height");
    return {};
}

int paeth_predictor(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// One row of RGBA pixels filtered with `type` into `out`; `prior` is the row above (zeros above
// the first row). Written as plain loops over bytes so that the compiler vectorises them.
void filter_rgba_row(RowFilter type, const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out,
                     std::size_t length) {
    constexpr std::size_t BPP = RGBA_PIXEL_BYTES;
    const std::size_t first = std::min(BPP, length);
    switch (type) {
        case FILTER_SUB:
            for (std::size_t i = 0; i < first; ++i) out[i] = row[i];
            for (std::size_t i = BPP; i < length; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - BPP]);
            break;
        case FILTER_UP:
            for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
            break;
        case FILTER_AVERAGE:
            for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<std::uint8_t>(row[i] - (prior[i] >> 1));
            for (std::size_t i = BPP; i < length; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - BPP] + prior[i]) >> 1));
            break;
        case FILTER_PAETH:
            for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
            for (std::size_t i = BPP; i < length; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - paeth_predictor(row[i - BPP], prior[i], prior[i - BPP]));
            break;
        case FILTER_NONE:
            std::memcpy(out, row, length);
            break;
    }
}

// The sum of the absolute values of the bytes taken as signed; below 2^31 for a row shorter than
// ADAPTIVE_ROW_LIMIT.
std::uint32_t signed_magnitude_sum(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const int value = static_cast<std::int8_t>(bytes[i]);
        sum += static_cast<std::uint32_t>(value < 0 ? -value : value);
    }
    return sum;
}

// The image data of the RGBA PNG before compression: each row as the filter type among Sub, Up,
// Average and Paeth with the smallest sum of signed magnitudes (the earliest of them on a tie),
// then the filtered bytes.
RawBytes filter_rgba_rows(const Rgba8Image& image) {
    constexpr std::array<RowFilter, 4> CANDIDATES = {FILTER_SUB, FILTER_UP, FILTER_AVERAGE, FILTER_PAETH};
    const std::size_t length = std::size_t{image.width} * RGBA_PIXEL_BYTES;
    const bool adaptive = length < ADAPTIVE_ROW_LIMIT;
    RawBytes rows((length + 1) * image.height);
    Bytes zeros(adaptive ? length : 0);
    Bytes trial(adaptive ? length : 0);
    const std::uint8_t* prior = zeros.data();
    for (std::size_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.pixels.data() + y * length;
        std::uint8_t* out = rows.data.get() + y * (length + 1);
        if (!adaptive) {
            out[0] = FILTER_NONE;
            filter_rgba_row(FILTER_NONE, row, prior, out + 1, length);
            continue;
        }
        std::uint32_t best_sum = 0;
        for (const RowFilter type : CANDIDATES) {
            // A trial is kept when it is the first or its sum is below the best so far.
            filter_rgba_row(type, row, prior, trial.data(), length);
            const std::uint32_t sum = signed_magnitude_sum(trial.data(), length);
            if (type == CANDIDATES.front() || sum < best_sum) {
                best_sum = sum;
                out[0] = type;
                std::memcpy(out + 1, trial.data(), length);
            }
        }
        prior = row;
    }
    return rows;
}

// The zlib stream of the image data: the first `size` bytes of a buffer of the worst-case size.
struct Compressed {
    RawBytes buffer;
    std::size_t size = 0;
};

using Compressor = Owned<libdeflate_compressor, libdeflate_free_compressor>;

// The rows compressed, taken over so that they are freed before the stream is put together.
Result<Compressed> deflate_rows(RawBytes rows) {
    const Compressor compressor(libdeflate_alloc_compressor(DEFLATE_LEVEL));
    if (!compressor) return fail(ErrorKind::OutOfMemory);
    Compressed out{RawBytes(libdeflate_zlib_compress_bound(compressor.get(), rows.size))};
    out.size = libdeflate_zlib_compress(compressor.get(), rows.data.get(), rows.size, out.buffer.data.get(),
                                        out.buffer.size);
    if (out.size == 0) return fail_library("deflate output exceeds its bound");
    return out;
}

// The whole file: signature, IHDR, PLTE and tRNS when given, IDAT chunks, IEND.
Bytes png_stream(const PngHeader& header, std::span<const std::uint8_t> plte, std::span<const std::uint8_t> trns,
                 const Compressed& idat) {
    constexpr std::size_t CHUNK_OVERHEAD = 12;
    const std::size_t idat_chunks = idat.size / PNG_CHUNK_LIMIT + 1;
    Bytes out;
    out.reserve(PNG_SIGNATURE.size() + 5 * CHUNK_OVERHEAD + 13 + plte.size() + trns.size() +
                idat_chunks * CHUNK_OVERHEAD + idat.size);
    put_bytes(out, PNG_SIGNATURE);
    std::array<std::uint8_t, 13> ihdr{};
    store_be<4>(&ihdr[0], header.width);
    store_be<4>(&ihdr[4], header.height);
    ihdr[8] = 8;  // bit depth; compression, filter method and interlacing stay 0
    ihdr[9] = header.color_type;
    put_png_chunk(out, "IHDR", ihdr);
    if (!plte.empty()) put_png_chunk(out, "PLTE", plte);
    if (!trns.empty()) put_png_chunk(out, "tRNS", trns);
    append_idat_chunks(out, {idat.buffer.data.get(), idat.size});
    put_png_chunk(out, "IEND", {});
    return out;
}

// The indexed PNG's palette: PLTE's colours, and tRNS's alphas when an entry is not opaque.
struct PaletteChunks {
    Bytes plte;
    Bytes trns;
};

PaletteChunks palette_chunks(const liq_palette& palette) {
    PaletteChunks chunks;
    bool translucent = false;
    for (unsigned i = 0; i < palette.count; ++i) {
        const liq_color& c = palette.entries[i];
        chunks.plte.insert(chunks.plte.end(), {c.r, c.g, c.b});
        chunks.trns.push_back(c.a);
        translucent = translucent || c.a != 255;
    }
    if (!translucent) chunks.trns.clear();
    return chunks;
}

// The quantised image: its palette chunks and its index rows, each already Sub-filtered behind its
// filter type byte.
struct QuantisedRows {
    PaletteChunks palette;
    RawBytes rows;
};

// Quantises and remaps the image; every quantiser object, and whatever the quantiser leaves
// behind, is gone when this returns.
Result<QuantisedRows> quantise_rows(const Rgba8Image& image, std::uint8_t quality, unsigned threads) {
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

    // The indices are remapped straight into the rows of the image data, behind each filter byte.
    const std::size_t length = image.width;
    QuantisedRows out{{}, RawBytes((length + 1) * image.height)};
    std::vector<unsigned char*> row_starts(image.height);
    for (std::size_t y = 0; y < image.height; ++y) row_starts[y] = out.rows.data.get() + y * (length + 1) + 1;
    err = liq_write_remapped_image_rows(result.get(), liq_img.get(), row_starts.data());
    if (err != LIQ_OK) return map_quantize_error(err);
    for (unsigned char* row : row_starts) {
        row[-1] = FILTER_SUB;
        for (std::size_t i = length - 1; i > 0; --i) row[i] = static_cast<std::uint8_t>(row[i] - row[i - 1]);
    }
    out.palette = palette_chunks(*liq_get_palette(result.get()));
    return out;
}

}  // namespace

unsigned palette_colors_for_quality(std::uint8_t quality) {
    for (const PaletteStep& step : PALETTE_SIZES) {
        if (quality >= step.min_quality) return step.colors;
    }
    return PALETTE_SIZES.back().colors;
}

void append_idat_chunks(Bytes& out, std::span<const std::uint8_t> zlib, std::size_t limit) {
    limit = std::clamp<std::size_t>(limit, 1, PNG_CHUNK_LIMIT);
    do {
        const auto piece = zlib.first(std::min(limit, zlib.size()));
        put_png_chunk(out, "IDAT", piece);
        zlib = zlib.subspan(piece.size());
    } while (!zlib.empty());
}

Result<Bytes> encode_indexed_png(const Rgba8Image& image, std::uint8_t quality, unsigned threads) {
    // The quantiser takes int sides; anything larger is out of its range.
    if (image.width > INT_MAX || image.height > INT_MAX) return map_quantize_error(LIQ_VALUE_OUT_OF_RANGE);
    return guard_allocation([&]() -> Result<Bytes> {
        auto quantised = quantise_rows(image, quality, threads);
        if (!quantised) return std::unexpected(std::move(quantised.error()));
        auto idat = deflate_rows(std::move(quantised->rows));
        if (!idat) return std::unexpected(std::move(idat.error()));
        const PngHeader header{image.width, image.height, COLOR_TYPE_INDEXED};
        return png_stream(header, quantised->palette.plte, quantised->palette.trns, *idat);
    });
}

Result<Bytes> encode_rgba_png(const Rgba8Image& image) {
    return guard_allocation([&]() -> Result<Bytes> {
        if (auto sides = check_sides(image); !sides) return std::unexpected(std::move(sides.error()));
        auto idat = deflate_rows(filter_rgba_rows(image));
        if (!idat) return std::unexpected(std::move(idat.error()));
        return png_stream(PngHeader{image.width, image.height, COLOR_TYPE_RGBA}, {}, {}, *idat);
    });
}
