// Huffman code lengths for JPEG entropy coding, built the way an optimising encoder builds its
// tables: optimal lengths limited to 16 bits, with one all-ones code word held back.
#pragma once

#include <array>
#include <cstdint>

/// Symbol counts of one Huffman table (256 symbols: run/size or size categories).
using SymbolCounts = std::array<std::uint64_t, 256>;

/// Code length of every symbol (0 for a symbol that never occurs), no longer than 16 bits.
using CodeLengths = std::array<std::uint8_t, 256>;

/// The code lengths of the table that an optimising encoder derives from the counts; all zeros
/// when no symbol occurs.
CodeLengths optimal_code_lengths(const SymbolCounts& counts);

/// Bits spent on the symbols with those lengths: the sum of count times length.
std::uint64_t coded_bits(const SymbolCounts& counts, const CodeLengths& lengths);

/// Bytes of the table's DHT segment: marker, length, class/slot, 16 length counts and one byte
/// per symbol that has a code.
std::uint32_t table_segment_bytes(const CodeLengths& lengths);
