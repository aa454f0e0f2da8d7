#include "enc/jpeg_quantise.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "enc/jpeg_colour.h"
#include "enc/jpeg_dct.h"
#include "enc/jpeg_deringing.h"
#include "enc/jpeg_huffman.h"
#include "enc/jpeg_symbols.h"
#include "enc/jpeg_trellis.h"

namespace {

// Trellis tuning. The Lagrange multiplier of a block is FLAT_LAMBDA bits per squared step when the
// block is flat, falling as its mean squared AC coefficient grows past ENERGY_SCALE.
constexpr float FLAT_LAMBDA = 19.0f;
constexpr float ENERGY_SCALE = 1448.0f;

// Luma samples clipped at white or black may be moved up to this far past the range. Not done
// where the DC step is below DERINGING_MIN_DC_STEP: there the quantisation is too fine to ring, and
// the DC of a moved block could leave the coefficient range.
constexpr float DERINGING_LIMIT = 32.0f;
constexpr float DERINGING_MIN_DC_STEP = 2.0f;

// A DC within DC_TIE_TOLERANCE of halfway between two steps is a tie; in a block without AC the
// trellis sees it moved DC_TIE_LEAN of a step towards the block above.
constexpr float DC_TIE_TOLERANCE = 1e-3f;
constexpr float DC_TIE_LEAN = 0.03f;

// The rate model is learnt from plainly rounded blocks of every STATS_ROW_STRIDE-th MCU row.
constexpr std::uint32_t STATS_ROW_STRIDE = 8;

JDIMENSION ceil_div(std::uint64_t a, std::uint64_t b) { return static_cast<JDIMENSION>((a + b - 1) / b); }

// Blocks per row of a component's array: whole MCUs.
JDIMENSION padded_width(const ComponentBlocks& comp) { return ceil_div(comp.width, comp.h_samp) * comp.h_samp; }

// Per MCU row: the samples of each component (whole levels, level-shifted, whole MCUs wide and high).
struct Strip {
    std::uint32_t width = 0;  // full-resolution samples per row, a whole number of MCUs
    std::uint32_t rows = 0;   // full-resolution rows of one MCU row
    std::vector<float> y, cb, cr;          // full resolution
    std::vector<float> cb_small, cr_small;  // subsampled (when chroma is subsampled)
};

// Colour conversion of one MCU row, replicating the last column and row past the image's edge.
void convert_strip(const Rgba8Image& image, std::uint32_t first_row, Strip& strip) {
    const std::size_t stride = std::size_t{image.width} * 4;
    for (std::uint32_t r = 0; r < strip.rows; ++r) {
        const std::uint32_t y = std::min(first_row + r, image.height - 1);
        const std::span<const std::uint8_t> src(image.pixels.data() + y * stride, stride);
        const std::span<float> py(&strip.y[std::size_t{r} * strip.width], strip.width);
        const std::span<float> pb(&strip.cb[std::size_t{r} * strip.width], strip.width);
        const std::span<float> pr(&strip.cr[std::size_t{r} * strip.width], strip.width);
        convert_to_ycbcr(src, py, pb, pr);
        std::fill(py.begin() + image.width, py.end(), py[image.width - 1]);
        std::fill(pb.begin() + image.width, pb.end(), pb[image.width - 1]);
        std::fill(pr.begin() + image.width, pr.end(), pr[image.width - 1]);
    }
}

// 2x2 means of a full-resolution chroma plane of the strip.
void subsample(const Strip& strip, const std::vector<float>& full, std::vector<float>& small) {
    const std::uint32_t w = strip.width / 2;
    for (std::uint32_t r = 0; r < strip.rows / 2; ++r) {
        const std::span<const float> upper(&full[std::size_t{2 * r} * strip.width], strip.width);
        const std::span<const float> lower(&full[std::size_t{2 * r + 1} * strip.width], strip.width);
        downsample_2x2(upper, lower, std::span<float>(&small[std::size_t{r} * w], w));
    }
}

struct ComponentState {
    std::array<float, 64> step{};
    std::array<float, 64> inverse_step{};
    int stats_class = 0;  // 0 luma, 1 chroma
    int predictor = 0;
    std::vector<float> dc, lambda;     // every block of the component, row by row
    std::vector<std::int16_t> dc_out;  // one block row
};

struct ClassStats {
    SymbolCounts ac{};
    SymbolCounts dc{};
};

// Counts the symbols a sequential scan would spend on the rounded block.
void count_rounded(const std::array<float, 64>& coef, const std::array<float, 64>& step, int& predictor, ClassStats& stats) {
    const int dc = static_cast<int>(std::lround(coef[0] / step[0]));
    ++stats.dc[magnitude_category(std::abs(dc - predictor))];
    predictor = dc;
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int n = ZIGZAG[k];
        const int v = std::min(static_cast<int>(std::fabs(coef[n]) / step[n] + 0.5f), MAX_QUANTISED);
        if (v == 0) {
            ++run;
            continue;
        }
        for (; run > 15; run -= 16) ++stats.ac[ZRL_SYMBOL];
        ++stats.ac[run << 4 | magnitude_category(v)];
        run = 0;
    }
    if (run > 0) ++stats.ac[EOB_SYMBOL];
}

// Whole-level samples put the DC of a flat block exactly halfway between two steps wherever the
// step is a multiple of 16 (every odd level at quality 50). Left so, the trellis settles each such
// tie by the rates at the two ends of a row's run of tied blocks, which change from one block row
// to the next and stripe a flat area by a whole step. The tie of a block without AC leans a little
// towards the value of the block above, which carries one choice down the area where no bits are
// at stake.
void lean_dc_ties(std::span<float> dc, const JBLOCKROW blocks, const JBLOCKROW above, float step) {
    for (std::size_t bx = 0; bx < dc.size(); ++bx) {
        if (std::any_of(&blocks[bx][1], &blocks[bx][DCTSIZE2], [](JCOEF v) { return v != 0; })) continue;
        const float steps = dc[bx] / step;
        const float lower = std::floor(steps);
        if (std::fabs(steps - lower - 0.5f) > DC_TIE_TOLERANCE) continue;
        dc[bx] += (above[bx][0] <= lower ? -DC_TIE_LEAN : DC_TIE_LEAN) * step;
    }
}

// Every symbol a table may need gets a count, so that the rate model never rules one out.
CodeLengths smoothed_lengths(SymbolCounts counts, bool ac) {
    if (ac) {
        ++counts[EOB_SYMBOL];
        ++counts[ZRL_SYMBOL];
        for (int run = 0; run < 16; ++run)
            for (int size = 1; size <= 10; ++size) ++counts[run << 4 | size];
    } else {
        for (int size = 0; size <= 11; ++size) ++counts[size];
    }
    return optimal_code_lengths(counts);
}

// Runs body(worker) on `threads` workers at once, worker 0 on this thread; a thread that cannot be
// started leaves its share to the others. The first exception of any worker is rethrown here once
// all have ended.
template <class Body>
void on_workers(unsigned threads, const Body& body) {
    std::exception_ptr thrown;
    std::atomic<bool> failed{false};
    const auto guarded = [&](unsigned worker) {
        try {
            body(worker);
        } catch (...) {
            if (!failed.exchange(true)) thrown = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> started;
        for (unsigned worker = 1; worker < threads; ++worker) {
            try {
                started.emplace_back(guarded, worker);
            } catch (const std::system_error&) {
                break;
            }
        }
        guarded(0);
    }
    if (thrown) std::rethrow_exception(thrown);
}

class Quantiser {
public:
    Quantiser(const Rgba8Image& image, const jpeg_compress_struct& cinfo, BlockImage& blocks, unsigned threads)
        : image_(image), blocks_(blocks) {
        const std::uint32_t mcu_rows = ceil_div(image.height, 8u * blocks.max_v);
        threads_ = std::clamp(threads, 1u, std::max(mcu_rows, 1u));
        strips_.resize(threads_);
        for (Strip& strip : strips_) {
            strip.rows = 8 * static_cast<std::uint32_t>(blocks.max_v);
            strip.width = static_cast<std::uint32_t>(ceil_div(image.width, 8u * blocks.max_h)) * 8u * blocks.max_h;
            const std::size_t full = std::size_t{strip.width} * strip.rows;
            strip.y.resize(full);
            strip.cb.resize(full);
            strip.cr.resize(full);
            if (subsampled()) {
                strip.cb_small.resize(full / 4);
                strip.cr_small.resize(full / 4);
            }
        }
        for (int c = 0; c < blocks.count; ++c) {
            ComponentState& s = state_[c];
            const JQUANT_TBL* table = cinfo.quant_tbl_ptrs[blocks.components[c].table];
            for (int i = 0; i < 64; ++i) {
                s.step[i] = table->quantval[i];
                s.inverse_step[i] = 1.0f / s.step[i];
            }
            s.stats_class = c == 0 ? 0 : 1;
            const std::size_t width = blocks.components[c].width;
            const std::size_t all = width * blocks.components[c].height;
            s.dc.resize(all);
            s.lambda.resize(all);
            s.dc_out.resize(width);
        }
        dering_ = blocks.count > 0 && state_[0].step[0] >= DERINGING_MIN_DC_STEP;
    }

    void run() {
        const std::uint32_t mcu_rows = ceil_div(image_.height, strips_.front().rows);

        // The rate model: symbol statistics of plainly rounded blocks on a sample of MCU rows. The
        // workers count apart and the counts are summed, which no order changes.
        std::vector<std::array<ClassStats, 2>> stats(threads_);
        std::atomic<std::uint32_t> next_sample{0};
        on_workers(threads_, [&](unsigned worker) {
            for (std::uint32_t row; (row = next_sample.fetch_add(STATS_ROW_STRIDE)) < mcu_rows;)
                gather(row, strips_[worker], stats[worker]);
        });
        std::array<ClassStats, 2> total{};
        for (const auto& counted : stats) {
            for (int k = 0; k < 2; ++k) {
                for (std::size_t i = 0; i < total[k].ac.size(); ++i) total[k].ac[i] += counted[k].ac[i];
                for (std::size_t i = 0; i < total[k].dc.size(); ++i) total[k].dc[i] += counted[k].dc[i];
            }
        }
        for (int c = 0; c < 2; ++c)
            rates_[c] = trellis_rates(smoothed_lengths(total[c].ac, true), smoothed_lengths(total[c].dc, false));

        // The AC coefficients of every block row depend on that row alone, so the rows are shared
        // out; the DC of a row is coded against the row before it, so it follows in order.
        std::atomic<std::uint32_t> next_row{0};
        on_workers(threads_, [&](unsigned worker) {
            for (std::uint32_t row; (row = next_row.fetch_add(1)) < mcu_rows;) quantise_ac(row, strips_[worker]);
        });
        for (std::uint32_t row = 0; row < mcu_rows; ++row) quantise_dc(row);
    }

private:
    bool subsampled() const { return blocks_.max_h > 1 || blocks_.max_v > 1; }

    // The full-resolution or subsampled plane of component c in the strip, with its row length.
    std::span<const float> plane(const Strip& strip, int c, std::uint32_t& width) const {
        const ComponentBlocks& comp = blocks_.components[c];
        if (c == 0 || (comp.h_samp == blocks_.max_h && comp.v_samp == blocks_.max_v)) {
            width = strip.width;
            return c == 0 ? strip.y : c == 1 ? strip.cb : strip.cr;
        }
        width = strip.width / 2;
        return c == 1 ? strip.cb_small : strip.cr_small;
    }

    void prepare(std::uint32_t mcu_row, Strip& strip) const {
        convert_strip(image_, mcu_row * strip.rows, strip);
        if (subsampled()) {
            subsample(strip, strip.cb, strip.cb_small);
            subsample(strip, strip.cr, strip.cr_small);
        }
    }

    // The DCT of block (bx, by) of the strip's plane of component c.
    void block_dct(const Strip& strip, int c, JDIMENSION bx, int by, std::array<float, 64>& coef) const {
        std::uint32_t width = 0;
        const std::span<const float> p = plane(strip, c, width);
        std::array<float, 64> samples;
        for (int y = 0; y < 8; ++y) {
            const float* src = &p[(std::size_t{static_cast<std::uint32_t>(by)} * 8 + y) * width + std::size_t{bx} * 8];
            std::copy(src, src + 8, &samples[y * 8]);
        }
        if (c == 0 && dering_) dering_clipped_block(samples, DERINGING_LIMIT);
        forward_dct(samples, coef);
    }

    // Calls visit(c, by, row) for each block row of each component that the MCU row holds: `by`
    // counts the component's rows within the MCU, `row` its rows within the image.
    template <class Visit>
    void for_each_block_row(std::uint32_t mcu_row, const Visit& visit) const {
        for (int c = 0; c < blocks_.count; ++c) {
            const ComponentBlocks& comp = blocks_.components[c];
            for (int by = 0; by < comp.v_samp; ++by) {
                const JDIMENSION row = mcu_row * comp.v_samp + by;
                if (row >= comp.height) break;
                visit(c, by, row);
            }
        }
    }

    void gather(std::uint32_t mcu_row, Strip& strip, std::array<ClassStats, 2>& stats) const {
        prepare(mcu_row, strip);
        std::array<float, 64> coef;
        for_each_block_row(mcu_row, [&](int c, int by, JDIMENSION) {
            const ComponentState& s = state_[c];
            int predictor = 0;
            for (JDIMENSION bx = 0; bx < blocks_.components[c].width; ++bx) {
                block_dct(strip, c, bx, by, coef);
                count_rounded(coef, s.step, predictor, stats[s.stats_class]);
            }
        });
    }

    // The AC coefficients of the MCU row's blocks, written in place; their DC and multiplier kept
    // for quantise_dc. Touches only this row's blocks and entries.
    void quantise_ac(std::uint32_t mcu_row, Strip& strip) {
        prepare(mcu_row, strip);
        std::array<float, 64> coef;
        for_each_block_row(mcu_row, [&](int c, int by, JDIMENSION row) {
            const ComponentBlocks& comp = blocks_.components[c];
            ComponentState& s = state_[c];
            const TrellisRates& rates = rates_[s.stats_class];
            JBLOCKROW out = comp.rows[row];
            const std::size_t first = std::size_t{row} * comp.width;
            for (JDIMENSION bx = 0; bx < comp.width; ++bx) {
                block_dct(strip, c, bx, by, coef);
                const DctBlock block{coef, s.step, s.inverse_step};
                const float lambda = block_lambda(block, FLAT_LAMBDA, ENERGY_SCALE);
                trellis_quantise_ac(block, lambda, rates, std::span<std::int16_t, 64>(out[bx], 64));
                s.dc[first + bx] = coef[0];
                s.lambda[first + bx] = lambda;
            }
        });
    }

    // The DC coefficients of the MCU row's blocks, each block row coded against the one before.
    void quantise_dc(std::uint32_t mcu_row) {
        for_each_block_row(mcu_row, [&](int c, int, JDIMENSION row) {
            const ComponentBlocks& comp = blocks_.components[c];
            ComponentState& s = state_[c];
            const std::size_t first = std::size_t{row} * comp.width;
            const std::span<float> dc = std::span<float>(s.dc).subspan(first, comp.width);
            if (row > 0) lean_dc_ties(dc, comp.rows[row], comp.rows[row - 1], s.step[0]);
            trellis_quantise_dc(dc, std::span<const float>(s.lambda).subspan(first, comp.width), s.step[0],
                                rates_[s.stats_class], s.predictor, s.dc_out);
            JBLOCKROW out = comp.rows[row];
            for (JDIMENSION bx = 0; bx < comp.width; ++bx) out[bx][0] = s.dc_out[bx];
        });
    }

    const Rgba8Image& image_;
    BlockImage& blocks_;
    unsigned threads_ = 1;
    std::vector<Strip> strips_;  // one for each worker
    std::array<ComponentState, 3> state_{};
    std::array<TrellisRates, 2> rates_{};
    bool dering_ = false;
};

}  // namespace

BlockImage request_block_arrays(jpeg_compress_struct& cinfo) {
    BlockImage blocks;
    blocks.count = std::min(cinfo.num_components, 3);
    for (int c = 0; c < blocks.count; ++c) {
        blocks.max_h = std::max(blocks.max_h, cinfo.comp_info[c].h_samp_factor);
        blocks.max_v = std::max(blocks.max_v, cinfo.comp_info[c].v_samp_factor);
    }
    for (int c = 0; c < blocks.count; ++c) {
        const jpeg_component_info& info = cinfo.comp_info[c];
        ComponentBlocks& comp = blocks.components[c];
        comp.h_samp = info.h_samp_factor;
        comp.v_samp = info.v_samp_factor;
        comp.table = info.quant_tbl_no;
        comp.width = ceil_div(ceil_div(std::uint64_t{cinfo.image_width} * comp.h_samp, blocks.max_h), 8);
        comp.height = ceil_div(ceil_div(std::uint64_t{cinfo.image_height} * comp.v_samp, blocks.max_v), 8);
        const JDIMENSION rows = ceil_div(comp.height, comp.v_samp) * comp.v_samp;
        // Not zeroed by the library: the quantiser writes every block of the image, and the blocks
        // that pad the last MCUs are zeroed below.
        comp.array = (*cinfo.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, FALSE,
                                                       padded_width(comp), rows, rows);
    }
    (*cinfo.mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(&cinfo));
    for (int c = 0; c < blocks.count; ++c) {
        ComponentBlocks& comp = blocks.components[c];
        const JDIMENSION rows = ceil_div(comp.height, comp.v_samp) * comp.v_samp;
        comp.rows = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), comp.array, 0, rows, TRUE);
        for (JDIMENSION r = 0; r < rows; ++r) {
            const JDIMENSION from = r < comp.height ? comp.width : 0;
            std::fill_n(&comp.rows[r][from][0], std::size_t{padded_width(comp) - from} * DCTSIZE2, JCOEF{0});
        }
    }
    return blocks;
}

Result<void> quantise_image(const Rgba8Image& image, const jpeg_compress_struct& cinfo, BlockImage& blocks,
                            unsigned threads) {
    try {
        Quantiser quantiser(image, cinfo, blocks, threads);
        quantiser.run();
        return {};
    } catch (const std::bad_alloc&) {
        return fail(ErrorKind::OutOfMemory);
    }
}
