#include "enc/jpeg_scans.h"

#include <algorithm>
#include <new>
#include <span>
#include <vector>

#include "enc/jpeg_huffman.h"
#include "enc/jpeg_symbols.h"

namespace {

// The family. Luma AC may be split after any of these zigzag positions (0: one band) and send
// up to MAX_LUMA_AL low bits in refinement scans; chroma likewise with its own sets.
constexpr std::array<int, 4> LUMA_SPLITS = {0, 2, 5, 8};
constexpr std::array<int, 3> CHROMA_SPLITS = {0, 2, 5};
constexpr int MAX_LUMA_AL = 2;
constexpr int MAX_CHROMA_AL = 1;
constexpr int MAX_DC_AL = 1;

// Images with more block rows than this are scored on every SAMPLE_STRIDE-th block row; the two
// finalists (the best scored script and the simple progression) are then counted on all rows
// unless the best wins clearly.
constexpr JDIMENSION SAMPLE_ROWS = 64;
constexpr JDIMENSION SAMPLE_STRIDE = 4;
// A sampled score this much (one part in CLEAR_MARGIN_PARTS) below the simple progression's needs
// no count on all rows.
constexpr std::uint64_t CLEAR_MARGIN_PARTS = 50;

// End-of-band runs are flushed at this length, and refinement scans flush them once the
// correction bits they hold would pass this many (as the entropy coder does).
constexpr std::uint32_t MAX_EOBRUN = 0x7FFF;
constexpr std::uint32_t MAX_BUFFERED_CORRECTION_BITS = 1000 - 64 + 1;

std::uint64_t scan_header_bytes(int components) { return 2 + 2 + 1 + 2 * static_cast<std::uint64_t>(components) + 3; }

// Bytes of a scan from its counted symbols and extra bits, tables and header included.
std::uint64_t scan_bytes(std::span<const SymbolCounts> tables, std::uint64_t extra_bits, int components) {
    std::uint64_t bits = extra_bits;
    std::uint64_t bytes = scan_header_bytes(components);
    for (const SymbolCounts& counts : tables) {
        if (std::all_of(counts.begin(), counts.end(), [](std::uint64_t n) { return n == 0; })) continue;
        const CodeLengths lengths = optimal_code_lengths(counts);
        bits += coded_bits(counts, lengths);
        bytes += table_segment_bytes(lengths);
    }
    return bytes + (bits + 7) / 8;
}

// ---- AC scans -------------------------------------------------------------------------------

struct Band {
    int ss, se, ah, al;
    bool operator==(const Band&) const = default;
};

// The symbol statistics of one AC scan being counted.
struct AcCounter {
    Band band;
    SymbolCounts counts{};
    std::uint64_t extra = 0;
    std::uint32_t eobrun = 0;
    std::uint32_t buffered = 0;  // correction bits held back with the run (refinement only)

    void flush_eobrun() {
        if (eobrun == 0) return;
        const int nbits = magnitude_category(eobrun) - 1;
        ++counts[nbits << 4];
        extra += nbits;
        eobrun = 0;
        buffered = 0;
    }
};

struct Nonzero {
    std::uint8_t k;    // zigzag position
    std::uint16_t m;   // magnitude
};

void count_first(AcCounter& s, std::span<const Nonzero> list) {
    int last = s.band.ss - 1;
    bool any = false;
    for (const Nonzero& e : list) {
        if (e.k < s.band.ss) continue;
        if (e.k > s.band.se) break;
        const unsigned v = e.m >> s.band.al;
        if (v == 0) continue;
        if (!any) {
            s.flush_eobrun();
            any = true;
        }
        int run = e.k - last - 1;
        for (; run > 15; run -= 16) ++s.counts[ZRL_SYMBOL];
        const int size = magnitude_category(v);
        ++s.counts[run << 4 | size];
        s.extra += size;
        last = e.k;
    }
    if (last < s.band.se) {
        if (++s.eobrun == MAX_EOBRUN) s.flush_eobrun();
    }
}

void count_refine(AcCounter& s, std::span<const Nonzero> list) {
    int eob = 0;  // last position whose value becomes nonzero in this scan
    for (const Nonzero& e : list) {
        if (e.k < s.band.ss) continue;
        if (e.k > s.band.se) break;
        if ((e.m >> s.band.al) == 1) eob = e.k;
    }
    int run = 0;
    std::uint32_t pending = 0;  // correction bits since the last symbol
    int next = s.band.ss;
    for (const Nonzero& e : list) {
        if (e.k < s.band.ss) continue;
        if (e.k > s.band.se) break;
        const unsigned v = e.m >> s.band.al;
        if (v == 0) continue;
        run += e.k - next;
        next = e.k + 1;
        while (run > 15 && e.k <= eob) {
            s.flush_eobrun();
            ++s.counts[ZRL_SYMBOL];
            run -= 16;
            pending = 0;
        }
        if (v > 1) {
            ++pending;
            ++s.extra;
            continue;
        }
        s.flush_eobrun();
        ++s.counts[run << 4 | 1];
        ++s.extra;  // sign
        pending = 0;
        run = 0;
    }
    run += s.band.se + 1 - next;
    if (run > 0 || pending > 0) {
        ++s.eobrun;
        s.buffered += pending;
        if (s.eobrun == MAX_EOBRUN || s.buffered > MAX_BUFFERED_CORRECTION_BITS) s.flush_eobrun();
    }
}

// Bytes of each AC scan of one component, all counted in one pass over its blocks (every
// `row_stride`-th block row; counts then stand for all rows).
std::vector<std::uint64_t> ac_scan_bytes(const ComponentBlocks& comp, std::span<const Band> bands, JDIMENSION row_stride) {
    std::vector<AcCounter> counters;
    counters.reserve(bands.size());
    for (const Band& b : bands) counters.push_back(AcCounter{b});
    std::array<Nonzero, 64> list;
    for (JDIMENSION row = 0; row < comp.height; row += row_stride) {
        const JBLOCKROW blocks = comp.rows[row];
        for (JDIMENSION bx = 0; bx < comp.width; ++bx) {
            const JCOEF* coef = blocks[bx];
            int n = 0;
            for (int k = 1; k < 64; ++k) {
                const int v = coef[ZIGZAG[k]];
                if (v != 0) list[n++] = Nonzero{static_cast<std::uint8_t>(k), static_cast<std::uint16_t>(v < 0 ? -v : v)};
            }
            const std::span<const Nonzero> nonzero(list.data(), n);
            for (AcCounter& s : counters) {
                if (s.band.ah == 0) {
                    count_first(s, nonzero);
                } else {
                    count_refine(s, nonzero);
                }
            }
        }
    }
    std::vector<std::uint64_t> bytes;
    bytes.reserve(counters.size());
    for (AcCounter& s : counters) {
        s.flush_eobrun();
        if (row_stride > 1) {
            for (std::uint64_t& n : s.counts) n *= row_stride;
            s.extra *= row_stride;
        }
        bytes.push_back(scan_bytes(std::span<const SymbolCounts>(&s.counts, 1), s.extra, 1));
    }
    return bytes;
}

// ---- DC scans -------------------------------------------------------------------------------

// The DC values of each component, row by row: every DC scan reads them, and a compact copy
// spares a pass over the whole blocks for each.
using DcValues = std::array<std::vector<JCOEF>, 3>;

DcValues dc_values(const BlockImage& blocks) {
    DcValues dc;
    for (int c = 0; c < blocks.count; ++c) {
        const ComponentBlocks& comp = blocks.components[c];
        dc[c].resize(std::size_t{comp.width} * comp.height);
        JCOEF* out = dc[c].data();
        for (JDIMENSION row = 0; row < comp.height; ++row)
            for (JDIMENSION bx = 0; bx < comp.width; ++bx) *out++ = comp.rows[row][bx][0];
    }
    return dc;
}

// Bytes of a DC first scan (or, with `refine`, a DC refinement scan) of the listed components: in
// MCU order with the padding blocks of partial MCUs when several, block rows otherwise.
std::uint64_t dc_scan_bytes(const BlockImage& blocks, const DcValues& values, std::span<const int> comps, int al, bool refine) {
    std::array<SymbolCounts, 2> tables{};
    std::uint64_t extra = 0;
    std::array<int, 3> predictor{};
    auto code = [&](int c, int dc) {
        if (refine) {
            ++extra;
            return;
        }
        const int v = dc >> al;  // arithmetic shift, as the point transform of DC
        const int size = magnitude_category(static_cast<unsigned>(std::abs(v - predictor[c])));
        predictor[c] = v;
        ++tables[c == 0 ? 0 : 1][size];
        extra += size;
    };
    if (comps.size() == 1) {
        const int c = comps[0];
        for (const JCOEF v : values[c]) code(c, v);
    } else {
        const ComponentBlocks& luma = blocks.components[0];
        const JDIMENSION mcu_cols = (luma.width + luma.h_samp - 1) / luma.h_samp;
        const JDIMENSION mcu_rows = (luma.height + luma.v_samp - 1) / luma.v_samp;
        for (JDIMENSION my = 0; my < mcu_rows; ++my) {
            for (JDIMENSION mx = 0; mx < mcu_cols; ++mx) {
                for (int c : comps) {
                    const ComponentBlocks& comp = blocks.components[c];
                    int last = 0;
                    for (int y = 0; y < comp.v_samp; ++y) {
                        for (int x = 0; x < comp.h_samp; ++x) {
                            const JDIMENSION bx = mx * comp.h_samp + x;
                            const JDIMENSION by = my * comp.v_samp + y;
                            // A padding block repeats the DC of the block before it.
                            if (bx < comp.width && by < comp.height) last = values[c][std::size_t{by} * comp.width + bx];
                            code(c, last);
                        }
                    }
                }
            }
        }
    }
    if (refine) return scan_bytes({}, extra, static_cast<int>(comps.size()));
    return scan_bytes(tables, extra, static_cast<int>(comps.size()));
}

// ---- the family -----------------------------------------------------------------------------

struct AcChoice {
    int split = 0;  // 0: one band 1..63
    int al = 0;
};

struct DcChoice {
    bool together = true;
    int al = 0;
};

struct Choice {
    DcChoice dc;
    std::array<AcChoice, 3> ac{};
};

jpeg_scan_info scan(std::initializer_list<int> comps, int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    for (int c : comps) s.component_index[s.comps_in_scan++] = c;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    return s;
}

// The first-scan bands of a choice.
std::vector<Band> first_bands(const AcChoice& a) {
    if (a.split == 0) return {Band{1, 63, 0, a.al}};
    return {Band{1, a.split, 0, a.al}, Band{a.split + 1, 63, 0, a.al}};
}

ScanScript script_of(const Choice& choice, int count) {
    ScanScript script;
    auto add = [&](const jpeg_scan_info& s) { script.scans[script.count++] = s; };
    auto dc_scans = [&](int ah, int al) {
        if (choice.dc.together && count > 1) {
            jpeg_scan_info s = scan({}, 0, 0, ah, al);
            for (int c = 0; c < count; ++c) s.component_index[s.comps_in_scan++] = c;
            add(s);
        } else {
            for (int c = 0; c < count; ++c) add(scan({c}, 0, 0, ah, al));
        }
    };
    dc_scans(0, choice.dc.al);
    // Low bands first (luma, then chroma), then the rest of the luma band.
    for (int c = 0; c < count; ++c) {
        const std::vector<Band> bands = first_bands(choice.ac[c]);
        add(scan({c}, bands[0].ss, bands[0].se, 0, bands[0].al));
    }
    for (int c = 0; c < count; ++c) {
        const std::vector<Band> bands = first_bands(choice.ac[c]);
        if (bands.size() > 1) add(scan({c}, bands[1].ss, bands[1].se, 0, bands[1].al));
    }
    const int top = std::max({MAX_LUMA_AL, MAX_CHROMA_AL, MAX_DC_AL});
    for (int ah = top; ah >= 1; --ah) {
        if (choice.dc.al >= ah) dc_scans(ah, ah - 1);
        for (int c = 0; c < count; ++c)
            if (choice.ac[c].al >= ah) add(scan({c}, 1, 63, ah, ah - 1));
    }
    return script;
}

// Every band the family can use for component c.
std::vector<Band> family_bands(int c) {
    std::vector<Band> bands;
    const int max_al = c == 0 ? MAX_LUMA_AL : MAX_CHROMA_AL;
    const std::span<const int> splits = c == 0 ? std::span<const int>(LUMA_SPLITS) : std::span<const int>(CHROMA_SPLITS);
    for (int al = 0; al <= max_al; ++al) {
        for (int split : splits) {
            for (const Band& b : first_bands(AcChoice{split, al})) bands.push_back(b);
        }
    }
    for (int ah = 1; ah <= max_al; ++ah) bands.push_back(Band{1, 63, ah, ah - 1});
    return bands;
}

std::uint64_t bytes_of(const std::vector<Band>& bands, const std::vector<std::uint64_t>& bytes, const Band& b) {
    return bytes[std::find(bands.begin(), bands.end(), b) - bands.begin()];
}

std::uint64_t ac_choice_bytes(const std::vector<Band>& bands, const std::vector<std::uint64_t>& bytes, const AcChoice& a) {
    std::uint64_t total = 0;
    for (const Band& b : first_bands(a)) total += bytes_of(bands, bytes, b);
    for (int ah = 1; ah <= a.al; ++ah) total += bytes_of(bands, bytes, Band{1, 63, ah, ah - 1});
    return total;
}

std::uint64_t dc_choice_bytes(const BlockImage& blocks, const DcValues& values, const DcChoice& dc) {
    std::uint64_t total = 0;
    std::array<int, 3> all{0, 1, 2};
    for (int ah = 0; ah <= dc.al; ++ah) {
        const bool refine = ah > 0;
        const int al = refine ? ah - 1 : dc.al;
        if (dc.together && blocks.count > 1) {
            total += dc_scan_bytes(blocks, values, std::span<const int>(all.data(), blocks.count), al, refine);
        } else {
            for (int c = 0; c < blocks.count; ++c) total += dc_scan_bytes(blocks, values, std::span<const int>(&all[c], 1), al, refine);
        }
    }
    return total;
}

Choice simple_choice(int count) {
    Choice c;
    c.dc = DcChoice{true, 1};
    c.ac[0] = AcChoice{5, 2};
    for (int i = 1; i < count; ++i) c.ac[i] = AcChoice{0, 1};
    return c;
}

ScanScript search_scan_script(const BlockImage& blocks);

}  // namespace

ScanScript simple_progression_script(int components) {
    ScanScript s;
    auto add = [&](const jpeg_scan_info& info) { s.scans[s.count++] = info; };
    if (components == 3) {
        add(scan({0, 1, 2}, 0, 0, 0, 1));
        add(scan({0}, 1, 5, 0, 2));
        add(scan({2}, 1, 63, 0, 1));
        add(scan({1}, 1, 63, 0, 1));
        add(scan({0}, 6, 63, 0, 2));
        add(scan({0}, 1, 63, 2, 1));
        add(scan({0, 1, 2}, 0, 0, 1, 0));
        add(scan({2}, 1, 63, 1, 0));
        add(scan({1}, 1, 63, 1, 0));
        add(scan({0}, 1, 63, 1, 0));
    } else {
        add(scan({0}, 0, 0, 0, 1));
        add(scan({0}, 1, 5, 0, 2));
        add(scan({0}, 6, 63, 0, 2));
        add(scan({0}, 1, 63, 2, 1));
        add(scan({0}, 0, 0, 1, 0));
        add(scan({0}, 1, 63, 1, 0));
    }
    return s;
}

std::uint64_t estimated_script_bytes(const BlockImage& blocks, const ScanScript& script) {
    std::uint64_t total = 0;
    const DcValues values = dc_values(blocks);
    std::array<std::vector<Band>, 3> bands;
    for (int i = 0; i < script.count; ++i) {
        const jpeg_scan_info& s = script.scans[i];
        if (s.Ss == 0) {
            total += dc_scan_bytes(blocks, values, std::span<const int>(s.component_index, s.comps_in_scan), s.Ah == 0 ? s.Al : 0,
                                   s.Ah != 0);
        } else {
            bands[s.component_index[0]].push_back(Band{s.Ss, s.Se, s.Ah, s.Al});
        }
    }
    for (int c = 0; c < blocks.count; ++c) {
        if (bands[c].empty()) continue;
        for (std::uint64_t b : ac_scan_bytes(blocks.components[c], bands[c], 1)) total += b;
    }
    return total;
}

ScanScript choose_scan_script(const BlockImage& blocks) {
    try {
        return search_scan_script(blocks);
    } catch (const std::bad_alloc&) {
        return simple_progression_script(blocks.count);
    }
}

namespace {

ScanScript search_scan_script(const BlockImage& blocks) {
    const int count = blocks.count;
    Choice best = simple_choice(count);

    // DC: exact counts are cheap, so every option is counted on every block.
    const DcValues values = dc_values(blocks);
    std::uint64_t best_dc = dc_choice_bytes(blocks, values, best.dc);
    for (bool together : {true, false}) {
        for (int al = 0; al <= MAX_DC_AL; ++al) {
            const DcChoice dc{together, al};
            const std::uint64_t bytes = dc_choice_bytes(blocks, values, dc);
            if (bytes < best_dc) {
                best_dc = bytes;
                best.dc = dc;
            }
        }
    }

    // AC: each component on its own, scored on a sample of its block rows.
    const Choice simple = simple_choice(count);
    for (int c = 0; c < count; ++c) {
        const ComponentBlocks& comp = blocks.components[c];
        const JDIMENSION stride = comp.height > SAMPLE_ROWS ? SAMPLE_STRIDE : 1;
        const std::vector<Band> bands = family_bands(c);
        const std::vector<std::uint64_t> bytes = ac_scan_bytes(comp, bands, stride);
        std::uint64_t best_bytes = ac_choice_bytes(bands, bytes, simple.ac[c]);
        const int max_al = c == 0 ? MAX_LUMA_AL : MAX_CHROMA_AL;
        const std::span<const int> splits = c == 0 ? std::span<const int>(LUMA_SPLITS) : std::span<const int>(CHROMA_SPLITS);
        for (int al = 0; al <= max_al; ++al) {
            for (int split : splits) {
                const AcChoice a{split, al};
                const std::uint64_t b = ac_choice_bytes(bands, bytes, a);
                if (b < best_bytes) {
                    best_bytes = b;
                    best.ac[c] = a;
                }
            }
        }
        // A sampled score picks the candidate; unless it wins by a wide margin, the count on every
        // row decides against the simple progression's choice.
        const std::uint64_t simple_bytes = ac_choice_bytes(bands, bytes, simple.ac[c]);
        const bool clear_win = best_bytes + simple_bytes / CLEAR_MARGIN_PARTS < simple_bytes;
        if (stride > 1 && !clear_win && (best.ac[c].split != simple.ac[c].split || best.ac[c].al != simple.ac[c].al)) {
            std::vector<Band> finalists;
            for (const AcChoice& a : {best.ac[c], simple.ac[c]}) {
                for (const Band& b : first_bands(a)) finalists.push_back(b);
                for (int ah = 1; ah <= a.al; ++ah) finalists.push_back(Band{1, 63, ah, ah - 1});
            }
            std::vector<Band> unique;
            for (const Band& b : finalists)
                if (std::find(unique.begin(), unique.end(), b) == unique.end()) unique.push_back(b);
            const std::vector<std::uint64_t> full = ac_scan_bytes(comp, unique, 1);
            if (ac_choice_bytes(unique, full, best.ac[c]) >= ac_choice_bytes(unique, full, simple.ac[c])) best.ac[c] = simple.ac[c];
        }
    }
    return script_of(best, count);
}

}  // namespace
