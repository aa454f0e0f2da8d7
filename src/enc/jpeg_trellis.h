// Rate-distortion optimised quantisation of DCT blocks: each block's values are chosen to minimise
// rate + lambda x distortion instead of being rounded one by one.
//
// Distortion is measured in the DCT domain in units of the quantisation step (the table's own
// perceptual weighting); rate is the Huffman code length of the run/size symbols, EOB and ZRL
// plus the amplitude bits, as a sequential scan of the block would spend them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "enc/jpeg_huffman.h"

/// Bits of each symbol of one component class: AC run/size symbols (0x00 is EOB, 0xF0 is ZRL)
/// and DC size categories 0..11; amplitude bits are not included.
struct TrellisRates {
    std::array<float, 256> ac{};
    std::array<float, 16> dc{};
};

/// The rates of the tables with these code lengths; a symbol without a code costs as much as the
/// longest code plus one bit.
TrellisRates trellis_rates(const CodeLengths& ac, const CodeLengths& dc);

/// One block's coefficients in natural order, in the DCT's own scale (the DC is eight times the
/// mean of the level-shifted samples), with the quantisation steps of its table and their
/// reciprocals.
struct DctBlock {
    std::span<const float, 64> coef;
    std::span<const float, 64> step;
    std::span<const float, 64> inverse_step;
};

/// The Lagrange multiplier of a block (bits per squared step): smaller for blocks of more AC
/// energy, whose errors are masked by their own detail.
float block_lambda(const DctBlock& block, float flat_lambda, float energy_scale);

/// Chooses the AC values (out[1..63], natural order) minimising rate + lambda x distortion; every
/// value keeps the sign of its coefficient and lies within one step below the rounded magnitude,
/// or is 0. out[0] is left alone.
void trellis_quantise_ac(const DctBlock& block, float lambda, const TrellisRates& rates, std::span<std::int16_t, 64> out);

/// The rate (bits) and distortion (squared steps) that the AC values out[1..63] cost in the model.
struct RateDistortion {
    double bits = 0;
    double distortion = 0;
};
RateDistortion ac_rate_distortion(const DctBlock& block, const TrellisRates& rates, std::span<const std::int16_t, 64> values);

/// Chooses the DC values of a row of blocks (in coding order) minimising rate + lambda x
/// distortion, each the floor or the ceiling of dc / step; `predictor` is the value before the
/// row and becomes its last value.
void trellis_quantise_dc(std::span<const float> dc, std::span<const float> lambda, float step,
                         const TrellisRates& rates, int& predictor, std::span<std::int16_t> out);

/// Largest magnitude of a quantised value that an 8-bit JPEG can carry.
inline constexpr int MAX_QUANTISED = 1023;
