/*
 * Checks optimal_code_lengths against what a JPEG Huffman table needs: a code for exactly the
 * symbols that occur, no length above 16, and room left so the all-ones code word stays unused,
 * plus the bit and segment sizes that coded_bits and table_segment_bytes report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "enc/jpeg_huffman.h"

namespace {

// Sum of 2^-length over the symbols that have a code.
double kraft_sum(const CodeLengths& lengths) {
    // Each coded symbol takes 2^-length of the code space, so a total below 1.0 means some word is
    // left over.
    double sum = 0;
    for (std::uint8_t len : lengths)
        if (len != 0) sum += std::ldexp(1.0, -len);
    return sum;
}

}  // namespace

TEST(OptimalCodeLengths, PrefixCodesOfAtMost16BitsThatKeepTheAllOnesWordFree) {
    struct Case {
        const char* name;
        SymbolCounts counts;
    };
    std::vector<Case> cases;
    {
        SymbolCounts c{};
        c[0x11] = 5;
        cases.push_back({"one symbol", c});
    }
    {
        SymbolCounts c{};
        for (int s = 0; s < 256; ++s) c[s] = 1 + s % 7;
        cases.push_back({"all symbols", c});
    }
    {
        // Fibonacci counts make an unlimited Huffman tree far deeper than 16.
        SymbolCounts c{};
        // With Fibonacci counts the two rarest symbols are always merged first, so the unlimited
        // tree is about as deep as there are symbols. Forty symbols at every fifth index (0 to
        // 195) force the length limit to act.
        std::uint64_t a = 1, b = 1;
        for (int s = 0; s < 40; ++s) {
            c[s * 5] = a;
            const std::uint64_t n = a + b;
            a = b;
            b = n;
        }
        cases.push_back({"skewed", c});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodeLengths lengths = optimal_code_lengths(c.counts);
        for (int s = 0; s < 256; ++s) {
            // A length of zero means the symbol has no code. It must be zero exactly when the
            // count is zero.
            EXPECT_EQ(lengths[s] != 0, c.counts[s] != 0) << "symbol " << s;
            EXPECT_LE(lengths[s], 16);
        }
        // Strictly less: a full code space would hand the all-ones word to a symbol.
        EXPECT_LT(kraft_sum(lengths), 1.0);
    }
}

TEST(OptimalCodeLengths, TwoEqualSymbolsCostTwoBitsEachAtMost) {
    SymbolCounts counts{};
    counts[0] = 100;
    counts[1] = 100;
    const CodeLengths lengths = optimal_code_lengths(counts);
    EXPECT_EQ(coded_bits(counts, lengths), 300u);  // 1 + 2 bits: the reserved word takes a 2-bit slot
    // A DHT segment: the two marker bytes, the two-byte length field, one class and table byte,
    // sixteen counts of codes per length, and one value byte for each of the two symbols, 23 bytes
    // in all.
    EXPECT_EQ(table_segment_bytes(lengths), 2u + 2 + 1 + 16 + 2);
}

// All-zero counts must give all-zero lengths, with no code invented for an absent symbol.
TEST(OptimalCodeLengths, NoSymbolsNoCodes) {
    const CodeLengths lengths = optimal_code_lengths(SymbolCounts{});
    for (std::uint8_t len : lengths) EXPECT_EQ(len, 0);
}
