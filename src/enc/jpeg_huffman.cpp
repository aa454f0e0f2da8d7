#include "enc/jpeg_huffman.h"

#include <algorithm>

namespace {

constexpr int MAX_CODE_LENGTH = 16;
// A Huffman tree over 257 leaves can be as deep as 256; lengths are counted up to this before the
// limit of 16 is applied.
constexpr int MAX_TREE_DEPTH = 256;

}  // namespace

CodeLengths optimal_code_lengths(const SymbolCounts& counts) {
    // Leaves: every symbol that occurs, plus a reserved leaf of count 1 that keeps the all-ones
    // code word free (JPEG forbids it); it is taken out again after the length limit.
    constexpr int RESERVED = 256;
    std::array<std::uint64_t, 257> freq{};
    std::array<int, 257> depth{};
    std::array<int, 257> next{};  // chains of the leaves under each merged node
    next.fill(-1);
    int live = 0;
    for (int s = 0; s < 256; ++s) {
        freq[s] = counts[s];
        if (counts[s] != 0) ++live;
    }
    CodeLengths lengths{};
    if (live == 0) return lengths;
    freq[RESERVED] = 1;

    // Merge the two least frequent nodes until one is left (ties: the higher symbol first, so
    // the result matches the usual construction).
    for (;;) {
        int a = -1, b = -1;
        for (int s = 0; s <= RESERVED; ++s) {
            if (freq[s] == 0) continue;
            if (a < 0 || freq[s] <= freq[a]) {
                b = a;
                a = s;
            } else if (b < 0 || freq[s] <= freq[b]) {
                b = s;
            }
        }
        if (b < 0) break;
        freq[a] += freq[b];
        freq[b] = 0;
        int s = a;
        for (;; s = next[s]) {
            ++depth[s];
            if (next[s] < 0) break;
        }
        next[s] = b;
        for (s = b; s >= 0; s = next[s]) ++depth[s];
    }

    // Length counts, then the limit of 16 bits: a pair of leaves at the deepest level becomes one
    // leaf a level up plus a leaf that moves below a shorter one.
    std::array<int, MAX_TREE_DEPTH + 2> bits{};
    for (int s = 0; s <= RESERVED; ++s) {
        if (depth[s] > 0) ++bits[std::min(depth[s], MAX_TREE_DEPTH)];
    }
    for (int i = MAX_TREE_DEPTH; i > MAX_CODE_LENGTH; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    int longest = MAX_CODE_LENGTH;
    while (bits[longest] == 0) --longest;
    bits[longest] -= 1;  // the reserved code word

    // Symbols in order of their unlimited lengths (then by value) take the limited lengths in turn.
    std::array<std::uint8_t, 256> order{};
    int n = 0;
    for (int s = 0; s < 256; ++s) {
        if (depth[s] > 0) order[n++] = static_cast<std::uint8_t>(s);
    }
    std::stable_sort(order.begin(), order.begin() + n, [&](std::uint8_t x, std::uint8_t y) { return depth[x] < depth[y]; });
    int at = 0;
    for (int len = 1; len <= MAX_CODE_LENGTH; ++len) {
        for (int k = 0; k < bits[len] && at < n; ++k) lengths[order[at++]] = static_cast<std::uint8_t>(len);
    }
    return lengths;
}

std::uint64_t coded_bits(const SymbolCounts& counts, const CodeLengths& lengths) {
    std::uint64_t total = 0;
    for (int s = 0; s < 256; ++s) total += counts[s] * lengths[s];
    return total;
}

std::uint32_t table_segment_bytes(const CodeLengths& lengths) {
    std::uint32_t symbols = 0;
    for (std::uint8_t len : lengths) symbols += len != 0;
    return 2 + 2 + 1 + 16 + symbols;
}
