#include "dsp/lanczos3.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "core/limits.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One pixel as four floats: colour premultiplied by alpha (0..65025), then alpha (0..255).
using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));
using v4u8 = std::uint8_t __attribute__((vector_size(4)));

// Above this the horizontal-first ring of filtered rows gives way to the vertical-first order,
// which needs one line of the source width only.
constexpr std::uint64_t RING_BYTES_LIMIT = 64ull << 20;

// Source rows filtered together in the horizontal-first order (they share the weight loads).
constexpr std::uint32_t ROW_BATCH = 4;

// The kernels are inlined into each driver, so that they are built for the driver's target.
#define KESTRIN_INLINE inline __attribute__((always_inline))

// Normalised Lanczos3 weights for every output index along one axis.
struct Filter {
    std::uint32_t stride = 0;          // weight slots per output
    std::vector<std::uint32_t> first;  // first source index of each output
    std::vector<std::uint32_t> count;  // taps of each output (at most stride)
    std::vector<float> weights;        // out x stride
    std::uint64_t total_taps = 0;
};

double lanczos3(double x) {
    x = std::fabs(x);
    if (x >= 3.0) return 0.0;
    if (x < 1e-12) return 1.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

Filter make_filter(std::uint32_t in, std::uint32_t out) {
    Filter f;
    f.first.resize(out);
    f.count.resize(out);
    if (in == out) {  // the kernel at whole offsets is the identity
        f.stride = 1;
        f.weights.assign(out, 1.0f);
        for (std::uint32_t i = 0; i < out; ++i) {
            f.first[i] = i;
            f.count[i] = 1;
        }
        f.total_taps = out;
        return f;
    }
    const double scale = static_cast<double>(in) / out;
    const double stretch = std::max(scale, 1.0);  // widen the kernel when shrinking
    const double support = 3.0 * stretch;
    f.stride = static_cast<std::uint32_t>(std::min<double>(in, 2.0 * std::ceil(support) + 1.0));
    f.weights.assign(static_cast<std::size_t>(out) * f.stride, 0.0f);
    std::vector<double> w(f.stride);
    for (std::uint32_t i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        const std::int64_t lo =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(center - support + 0.5)));
        const std::int64_t hi =
            std::min<std::int64_t>(in, static_cast<std::int64_t>(std::floor(center + support + 0.5)));
        std::int64_t n = std::clamp<std::int64_t>(hi - lo, 0, f.stride);
        for (std::int64_t j = 0; j < n; ++j)
            w[j] = lanczos3((static_cast<double>(lo + j) + 0.5 - center) / stretch);
        std::int64_t skip = 0;
        while (n > 1 && w[n - 1] == 0.0) --n;
        while (n - skip > 1 && w[skip] == 0.0) ++skip;
        double sum = 0.0;
        for (std::int64_t j = skip; j < n; ++j) sum += w[j];
        float* dst = f.weights.data() + static_cast<std::size_t>(i) * f.stride;
        if (!(sum > 0.0)) {  // not reached with Lanczos3 (the nearest tap weighs most); nearest pixel
            f.first[i] = static_cast<std::uint32_t>(std::clamp<double>(std::floor(center), 0.0, in - 1.0));
            f.count[i] = 1;
            dst[0] = 1.0f;
        } else {
            f.first[i] = static_cast<std::uint32_t>(lo + skip);
            f.count[i] = static_cast<std::uint32_t>(n - skip);
            for (std::int64_t j = skip; j < n; ++j) dst[j - skip] = static_cast<float>(w[j] / sum);
        }
        f.total_taps += f.count[i];
    }
    return f;
}

KESTRIN_INLINE v4f load_premultiplied(const std::uint8_t* p) {
    v4u8 bytes;
    std::memcpy(&bytes, p, 4);
    const v4f v = __builtin_convertvector(bytes, v4f);
    const v4f alpha = __builtin_shufflevector(v, v4f{1.0f, 1.0f, 1.0f, 1.0f}, 3, 3, 3, 4);
    return v * alpha;
}

// Back to straight RGBA8: colour divided by alpha, rounded and clamped; no alpha, no colour.
KESTRIN_INLINE void store_pixel(v4f acc, std::uint8_t* p) {
    const float a = acc[3];
    if (!(a >= 0.5f)) {
        std::memset(p, 0, 4);
        return;
    }
    const float inv = 1.0f / a;
    v4f v = acc * v4f{inv, inv, inv, 1.0f} + 0.5f;
    const v4f low = {0.5f, 0.5f, 0.5f, 0.5f};
    const v4f high = {255.5f, 255.5f, 255.5f, 255.5f};
    v = v > low ? v : low;
    v = v < high ? v : high;
    const v4u8 bytes = __builtin_convertvector(__builtin_convertvector(v, v4i), v4u8);
    std::memcpy(p, &bytes, 4);
}

// Four accumulated pixels back to straight RGBA8 (16 bytes), as store_pixel does each.
KESTRIN_INLINE void store4(const v4f* acc, std::uint8_t* dst) {
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 high = _mm_set1_ps(255.5f);
    const __m128 ones = _mm_set1_ps(1.0f);
    const __m128 a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
    const __m128 alphas = _mm_movehl_ps(_mm_unpackhi_ps(a2, a3), _mm_unpackhi_ps(a0, a1));
    // One division for four pixels; a pixel whose alpha rounds to 0 is scaled by 0 throughout.
    const __m128 keep = _mm_cmpge_ps(alphas, half);
    const __m128 inv = _mm_and_ps(_mm_div_ps(ones, alphas), keep);
    const __m128 alpha_scale = _mm_and_ps(ones, keep);
    const __m128 inv01 = _mm_unpacklo_ps(inv, alpha_scale);  // inv0 scale0 inv1 scale1
    const __m128 inv23 = _mm_unpackhi_ps(inv, alpha_scale);
    const auto convert = [&](__m128 v, __m128 scale) {
        v = _mm_add_ps(_mm_mul_ps(v, scale), half);
        v = _mm_min_ps(_mm_max_ps(v, half), high);  // max gives 0.5 for NaN
        return _mm_cvttps_epi32(v);
    };
    const __m128i p01 = _mm_packs_epi32(convert(a0, _mm_shuffle_ps(inv01, inv01, _MM_SHUFFLE(1, 0, 0, 0))),
                                        convert(a1, _mm_shuffle_ps(inv01, inv01, _MM_SHUFFLE(3, 2, 2, 2))));
    const __m128i p23 = _mm_packs_epi32(convert(a2, _mm_shuffle_ps(inv23, inv23, _MM_SHUFFLE(1, 0, 0, 0))),
                                        convert(a3, _mm_shuffle_ps(inv23, inv23, _MM_SHUFFLE(3, 2, 2, 2))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(p01, p23));
#else
    for (int i = 0; i < 4; ++i) store_pixel(acc[i], dst + 4 * i);
#endif
}

// Baseline kernels: one pixel (four floats) per vector operation.
struct NarrowKernels {
    // Four pixels (16 bytes) to premultiplied floats.
    static KESTRIN_INLINE void premultiply4(const std::uint8_t* src, v4f* dst) {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i alpha_lanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
        const __m128i one_in_alpha = _mm_set_epi16(1, 0, 0, 0, 1, 0, 0, 0);
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        // Colour x alpha fits 16 bits (at most 65025); the alpha lane is multiplied by 1.
        const auto premultiply2 = [&](__m128i v) {
            __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF);
            a = _mm_or_si128(_mm_andnot_si128(alpha_lanes, a), one_in_alpha);
            return _mm_mullo_epi16(v, a);
        };
        const __m128i lo = premultiply2(_mm_unpacklo_epi8(px, zero));
        const __m128i hi = premultiply2(_mm_unpackhi_epi8(px, zero));
        dst[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
        dst[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
        dst[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
        dst[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
#else
        for (int i = 0; i < 4; ++i) dst[i] = load_premultiplied(src + 4 * i);
#endif
    }

    // dst[r][i] = weighted sum of the source pixels of output i, for Rows lines at once.
    template <std::uint32_t Rows>
    static KESTRIN_INLINE void filter_rows(const v4f* const* src, const Filter& f, v4f* const* dst) {
        const float* w = f.weights.data();
        const std::size_t out = f.first.size();
        for (std::size_t i = 0; i < out; ++i, w += f.stride) {
            const std::uint32_t first = f.first[i];
            const std::uint32_t n = f.count[i];
            v4f acc[Rows] = {};
            for (std::uint32_t k = 0; k < n; ++k) {
                const float wk = w[k];
                for (std::uint32_t r = 0; r < Rows; ++r) acc[r] += wk * src[r][first + k];
            }
            for (std::uint32_t r = 0; r < Rows; ++r) dst[r][i] = acc[r];
        }
    }

    static KESTRIN_INLINE v4f filter_one(const v4f* src, const float* w, std::uint32_t n) {
        v4f a0 = {}, a1 = {};
        std::uint32_t k = 0;
        for (; k + 2 <= n; k += 2) {
            a0 += w[k] * src[k];
            a1 += w[k + 1] * src[k + 1];
        }
        if (k < n) a0 += w[k] * src[k];
        return a0 + a1;
    }

    // Pixels x0.. of one output row from n filtered rows, four at a time.
    static KESTRIN_INLINE void combine_rows_store(const v4f* const* rows, const float* w, std::uint32_t n,
                                                  std::uint32_t x0, std::uint32_t width, std::uint8_t* dst) {
        std::uint32_t x = x0;
        for (; x + 4 <= width; x += 4) {
            v4f acc[4] = {};
            for (std::uint32_t k = 0; k < n; ++k) {
                const v4f* r = rows[k] + x;
                const float wk = w[k];
                for (std::uint32_t j = 0; j < 4; ++j) acc[j] += wk * r[j];
            }
            store4(acc, dst + 4 * static_cast<std::size_t>(x));
        }
        for (; x < width; ++x) {
            v4f a = {};
            for (std::uint32_t k = 0; k < n; ++k) a += w[k] * rows[k][x];
            store_pixel(a, dst + 4 * static_cast<std::size_t>(x));
        }
    }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTRIN_WIDE_KERNELS 1

// Vectors of two pixels, or of two taps of one pixel. They appear only inside the driver built for
// AVX2, where every helper is inlined, so no such vector ever crosses a call and the ABI note does
// not apply (GCC reports it at the end of the file, hence no pop).
#pragma GCC diagnostic ignored "-Wpsabi"
using v8f = float __attribute__((vector_size(32)));
using v16u8 = std::uint8_t __attribute__((vector_size(16)));
using v16u16 = std::uint16_t __attribute__((vector_size(32)));
using v16f = float __attribute__((vector_size(64)));

// AVX2 kernels: two pixels (or two taps) per vector operation, with fused multiply-add.
struct WideKernels {
    static KESTRIN_INLINE v8f load2(const v4f* p) {
        v8f v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    static KESTRIN_INLINE v8f pair_weight(const float* w) {
        const v4f lo = {w[0], w[0], w[0], w[0]};
        const v4f hi = {w[1], w[1], w[1], w[1]};
        return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
    }

    static KESTRIN_INLINE v4f low_half(const v8f& v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
    static KESTRIN_INLINE v4f high_half(const v8f& v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }

    static KESTRIN_INLINE void premultiply4(const std::uint8_t* src, v4f* dst) {
        v16u8 bytes;
        std::memcpy(&bytes, src, sizeof bytes);
        const v16u16 v = __builtin_convertvector(bytes, v16u16);
        v16u16 a = __builtin_shufflevector(v, v, 3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
        const v16u16 colour_lanes = {0xFFFF, 0xFFFF, 0xFFFF, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0,
                                     0xFFFF, 0xFFFF, 0xFFFF, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0};
        const v16u16 one_in_alpha = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        a = (a & colour_lanes) | one_in_alpha;
        const v16f f = __builtin_convertvector(v * a, v16f);
        std::memcpy(dst, &f, sizeof f);
    }

    template <std::uint32_t Rows>
    static KESTRIN_INLINE void filter_rows(const v4f* const* src, const Filter& f, v4f* const* dst) {
        const float* w = f.weights.data();
        const std::size_t out = f.first.size();
        for (std::size_t i = 0; i < out; ++i, w += f.stride) {
            const std::uint32_t first = f.first[i];
            const std::uint32_t n = f.count[i];
            v8f acc[Rows] = {};
            std::uint32_t k = 0;
            for (; k + 2 <= n; k += 2) {
                const v8f wk = pair_weight(w + k);
                for (std::uint32_t r = 0; r < Rows; ++r) acc[r] += wk * load2(src[r] + first + k);
            }
            v4f sum[Rows];
            for (std::uint32_t r = 0; r < Rows; ++r) sum[r] = low_half(acc[r]) + high_half(acc[r]);
            if (k < n)
                for (std::uint32_t r = 0; r < Rows; ++r) sum[r] += w[k] * src[r][first + k];
            for (std::uint32_t r = 0; r < Rows; ++r) dst[r][i] = sum[r];
        }
    }

    static KESTRIN_INLINE v4f filter_one(const v4f* src, const float* w, std::uint32_t n) {
        v8f a0 = {}, a1 = {};
        std::uint32_t k = 0;
        for (; k + 4 <= n; k += 4) {
            a0 += pair_weight(w + k) * load2(src + k);
            a1 += pair_weight(w + k + 2) * load2(src + k + 2);
        }
        for (; k + 2 <= n; k += 2) a0 += pair_weight(w + k) * load2(src + k);
        a0 += a1;
        v4f sum = low_half(a0) + high_half(a0);
        if (k < n) sum += w[k] * src[k];
        return sum;
    }

    // Pixels x0.. of one output row from n filtered rows, eight at a time.
    static KESTRIN_INLINE void combine_rows_store(const v4f* const* rows, const float* w, std::uint32_t n,
                                                  std::uint32_t x0, std::uint32_t width, std::uint8_t* dst) {
        std::uint32_t x = x0;
        for (; x + 8 <= width; x += 8) {
            v8f acc[4] = {};
            for (std::uint32_t k = 0; k < n; ++k) {
                const v4f* r = rows[k] + x;
                const float wk = w[k];
                for (std::uint32_t j = 0; j < 4; ++j) acc[j] += wk * load2(r + 2 * j);
            }
            const v4f px[8] = {low_half(acc[0]), high_half(acc[0]), low_half(acc[1]), high_half(acc[1]),
                               low_half(acc[2]), high_half(acc[2]), low_half(acc[3]), high_half(acc[3])};
            store4(px, dst + 4 * static_cast<std::size_t>(x));
            store4(px + 4, dst + 4 * static_cast<std::size_t>(x + 4));
        }
        NarrowKernels::combine_rows_store(rows, w, n, x, width, dst);
    }
};
#endif

template <class K>
KESTRIN_INLINE void premultiply_row(const std::uint8_t* src, std::uint32_t width, v4f* dst) {
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4) K::premultiply4(src + 4 * static_cast<std::size_t>(x), dst + x);
    for (; x < width; ++x) dst[x] = load_premultiplied(src + 4 * static_cast<std::size_t>(x));
}

// Filters one line straight into an output row.
template <class K>
KESTRIN_INLINE void filter_row_store(const v4f* src, const Filter& f, std::uint8_t* dst) {
    const float* w = f.weights.data();
    const std::size_t out = f.first.size();
    std::size_t i = 0;
    for (; i + 4 <= out; i += 4) {
        v4f acc[4];
        for (std::size_t j = 0; j < 4; ++j, w += f.stride) acc[j] = K::filter_one(src + f.first[i + j], w, f.count[i + j]);
        store4(acc, dst + 4 * i);
    }
    for (; i < out; ++i, w += f.stride) store_pixel(K::filter_one(src + f.first[i], w, f.count[i]), dst + 4 * i);
}

// Rows of the ring that the horizontal-first order needs: the widest window plus a batch run ahead.
std::uint32_t ring_rows_for(const Filter& fy, std::uint32_t height) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(height, std::uint64_t{fy.stride} + ROW_BATCH - 1));
}

// Horizontal pass first: every source row is filtered once, a batch of rows at a time, into a ring
// that holds the widest vertical window; each output row then combines its window from the ring.
template <class K>
KESTRIN_INLINE void horizontal_first(const Rgba8Image& src, const Filter& fx, const Filter& fy, v4f* buffer,
                                     std::uint8_t* out) {
    const std::uint32_t w = src.width;
    const std::uint32_t h = src.height;
    const std::uint32_t tw = static_cast<std::uint32_t>(fx.first.size());
    const std::uint32_t th = static_cast<std::uint32_t>(fy.first.size());
    const std::uint32_t ring_rows = ring_rows_for(fy, h);
    const bool same_width = tw == w;
    v4f* lines = buffer;  // ROW_BATCH premultiplied source rows (not used when the width stays)
    v4f* ring = buffer + (same_width ? 0 : std::size_t{ROW_BATCH} * w);
    std::vector<const v4f*> rows(fy.stride);
    std::uint32_t next = 0;  // next source row to filter
    for (std::uint32_t y = 0; y < th; ++y) {
        const std::uint32_t lo = fy.first[y];
        const std::uint32_t n = fy.count[y];
        next = std::max(next, lo);
        while (next < lo + n) {
            const std::uint32_t batch = std::min(ROW_BATCH, h - next);
            const v4f* line_ptrs[ROW_BATCH];
            v4f* slot_ptrs[ROW_BATCH];
            for (std::uint32_t r = 0; r < batch; ++r) {
                const std::uint32_t row = next + r;
                slot_ptrs[r] = ring + static_cast<std::size_t>(row % ring_rows) * tw;
                v4f* line = same_width ? slot_ptrs[r] : lines + static_cast<std::size_t>(r) * w;
                premultiply_row<K>(src.pixels.data() + static_cast<std::size_t>(row) * w * 4, w, line);
                line_ptrs[r] = line;
            }
            if (!same_width) {
                if (batch == ROW_BATCH) {
                    K::template filter_rows<ROW_BATCH>(line_ptrs, fx, slot_ptrs);
                } else {
                    for (std::uint32_t r = 0; r < batch; ++r)
                        K::template filter_rows<1>(line_ptrs + r, fx, slot_ptrs + r);
                }
            }
            next += batch;
        }
        for (std::uint32_t k = 0; k < n; ++k) rows[k] = ring + static_cast<std::size_t>((lo + k) % ring_rows) * tw;
        K::combine_rows_store(rows.data(), fy.weights.data() + static_cast<std::size_t>(y) * fy.stride, n, 0, tw,
                              out + static_cast<std::size_t>(y) * tw * 4);
    }
}

// line[x] (+)= weight x premultiplied source pixel x.
template <class K, bool First>
KESTRIN_INLINE void gather_row(const std::uint8_t* row, std::uint32_t width, float weight, v4f* line) {
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        v4f px[4];
        K::premultiply4(row + 4 * static_cast<std::size_t>(x), px);
        for (std::uint32_t j = 0; j < 4; ++j) line[x + j] = First ? weight * px[j] : line[x + j] + weight * px[j];
    }
    for (; x < width; ++x) {
        const v4f px = load_premultiplied(row + 4 * static_cast<std::size_t>(x));
        line[x] = First ? weight * px : line[x] + weight * px;
    }
}

// Vertical pass first: each output row gathers its window of source rows into one line of the
// source width, which the horizontal pass then writes out.
template <class K>
KESTRIN_INLINE void vertical_first(const Rgba8Image& src, const Filter& fx, const Filter& fy, v4f* line,
                                   std::uint8_t* out) {
    const std::uint32_t w = src.width;
    const std::uint32_t tw = static_cast<std::uint32_t>(fx.first.size());
    const std::uint32_t th = static_cast<std::uint32_t>(fy.first.size());
    for (std::uint32_t y = 0; y < th; ++y) {
        const std::uint32_t lo = fy.first[y];
        const std::uint32_t n = fy.count[y];
        const float* wy = fy.weights.data() + static_cast<std::size_t>(y) * fy.stride;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint8_t* row = src.pixels.data() + static_cast<std::size_t>(lo + k) * w * 4;
            if (k == 0)
                gather_row<K, true>(row, w, wy[k], line);  // the first tap starts the sums
            else
                gather_row<K, false>(row, w, wy[k], line);
        }
        std::uint8_t* dst = out + static_cast<std::size_t>(y) * tw * 4;
        if (tw == w) {
            std::uint32_t x = 0;
            for (; x + 4 <= w; x += 4) store4(line + x, dst + 4 * static_cast<std::size_t>(x));
            for (; x < w; ++x) store_pixel(line[x], dst + 4 * static_cast<std::size_t>(x));
        } else {
            filter_row_store<K>(line, fx, dst);
        }
    }
}

void resample_narrow(bool by_rows_first, const Rgba8Image& src, const Filter& fx, const Filter& fy, v4f* buffer,
                     std::uint8_t* out) {
    if (by_rows_first)
        horizontal_first<NarrowKernels>(src, fx, fy, buffer, out);
    else
        vertical_first<NarrowKernels>(src, fx, fy, buffer, out);
}

#if defined(KESTRIN_WIDE_KERNELS)
__attribute__((target("avx2,fma"))) void resample_wide(bool by_rows_first, const Rgba8Image& src,
                                                       const Filter& fx, const Filter& fy, v4f* buffer,
                                                       std::uint8_t* out) {
    if (by_rows_first)
        horizontal_first<WideKernels>(src, fx, fy, buffer, out);
    else
        vertical_first<WideKernels>(src, fx, fy, buffer, out);
}

bool cpu_has_wide_kernels() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}
#endif

}  // namespace

Result<Rgba8Image> resample_lanczos3(const Rgba8Image& image, std::uint32_t width, std::uint32_t height,
                                     ResampleOrder order, ResampleKernels kernels) {
    const std::uint32_t tw = std::max<std::uint32_t>(width, 1);
    const std::uint32_t th = std::max<std::uint32_t>(height, 1);
    if (static_cast<std::uint64_t>(tw) * th > MAX_PIXELS) return fail(ErrorKind::TooLarge);
    Rgba8Image out;
    out.width = tw;
    out.height = th;
    out.pixels.resize(static_cast<std::size_t>(tw) * th * 4);
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    if (w == 0 || h == 0) return out;  // nothing to sample: transparent

    const Filter fx = make_filter(w, tw);
    const Filter fy = make_filter(h, th);
    const std::uint64_t ring_pixels =
        std::uint64_t{ring_rows_for(fy, h)} * tw + (tw == w ? 0 : std::uint64_t{ROW_BATCH} * w);
    bool by_rows_first = order == ResampleOrder::HorizontalFirst;
    if (order == ResampleOrder::Auto) {
        // Work in filter taps; a vertical tap read straight from the source bytes costs about three.
        const std::uint64_t cost_h = std::uint64_t{h} * (w + fx.total_taps) + tw * fy.total_taps;
        const std::uint64_t cost_v = 3 * std::uint64_t{w} * fy.total_taps + th * fx.total_taps;
        by_rows_first = ring_pixels * sizeof(v4f) <= RING_BYTES_LIMIT && cost_h <= cost_v;
    }
    const std::unique_ptr<v4f[]> buffer(new v4f[by_rows_first ? ring_pixels : w]);
#if defined(KESTRIN_WIDE_KERNELS)
    if (kernels == ResampleKernels::Best && cpu_has_wide_kernels()) {
        resample_wide(by_rows_first, image, fx, fy, buffer.get(), out.pixels.data());
        return out;
    }
#else
    (void)kernels;
#endif
    resample_narrow(by_rows_first, image, fx, fy, buffer.get(), out.pixels.data());
    return out;
}

