// The progressive scan script of the JPEG encoder, chosen per image from a small family: DC of
// all components in one scan or one scan each, with or without successive approximation, and for
// each component's AC the split of the spectrum and the number of bits sent in refinement scans.
//
// Every scan carries its own optimal Huffman tables, so a script's size is the sum of its scans'
// sizes; each is counted exactly as the entropy coder will code it (symbols, end-of-band runs,
// amplitude and correction bits, tables and headers; only byte stuffing is left out).
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "enc/jpeg_quantise.h"

/// Room for the longest script of the family.
inline constexpr int MAX_SCRIPT_SCANS = 24;

/// A progressive scan script in the form the compressor takes (scan_info and num_scans).
struct ScanScript {
    std::array<jpeg_scan_info, MAX_SCRIPT_SCANS> scans{};
    int count = 0;
};

// The encoder holds a script in the frame that a fatal library error jumps out of.
static_assert(std::is_trivially_destructible_v<ScanScript>);

/// The script that jpeg_simple_progression sets for three YCbCr components (one component: the
/// same for Y alone).
ScanScript simple_progression_script(int components);

/// The bytes that the script's scans take for these blocks (headers and tables included).
std::uint64_t estimated_script_bytes(const BlockImage& blocks, const ScanScript& script);

/// The script of the family estimated smallest for these blocks; never one estimated larger than
/// the simple progression's, which wins ties.
ScanScript choose_scan_script(const BlockImage& blocks);
