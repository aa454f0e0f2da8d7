/*
 * Turns stored TIFF samples into RGBA8 pixels. A TiffPixelConverter first describes one row as a
 * TiffSampleRow: contiguous_row for interleaved samples, where the step is a whole pixel, or
 * planar_row for one plane a channel, where the step is one sample. convert then picks the
 * template for the sample kind once a row; that template reduces each sample to 8 bits and applies
 * the colour model, with alpha read from the channel right after the colours.
 */
#include "dec/tiff_samples.h"

#include <cmath>
#include <cstring>

namespace {

// A 16-bit IEEE half-precision value as a float.
float half_to_float(std::uint16_t h) {
    // Half layout is a sign bit, a 5-bit exponent and a 10-bit mantissa; for example 0x3C00 has
    // exponent 15 and mantissa 0, giving 0x400 x 2^-10 = 1.0.
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    float value;
    if (exponent == 0)
        value = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31)
        value = mantissa != 0 ? NAN : INFINITY;
    else
        value = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    return (h & 0x8000) != 0 ? -value : value;
}

// A float sample on the 0..1 scale: clamped, scaled and rounded; NaN gives 0.
std::uint8_t float_to_8bit(double v) {
    // The negated test also sends NaN and negative values to 0.
    if (!(v > 0.0)) return 0;
    if (v >= 1.0) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0));
}

// The stored sample at `at`, as 8 bits.
template <TiffSampleKind Kind>
std::uint8_t sample_8bit(const std::uint8_t* at) {
    if constexpr (Kind == TiffSampleKind::Uint8) {
        return *at;
    } else if constexpr (Kind == TiffSampleKind::Uint16 || Kind == TiffSampleKind::Half) {
        std::uint16_t v;
        std::memcpy(&v, at, 2);
        if constexpr (Kind == TiffSampleKind::Half) return float_to_8bit(half_to_float(v));
        // Rounds to the nearest of 255 levels; for example 32768 gives (8355840 + 32767) / 65535 =
        // 128, and 65535 gives 255.
        return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
    } else if constexpr (Kind == TiffSampleKind::Float) {
        float v;
        std::memcpy(&v, at, 4);
        return float_to_8bit(v);
    } else {
        double v;
        std::memcpy(&v, at, 8);
        return float_to_8bit(v);
    }
}

// Light from an ink and the black ink, as libtiff's RGBA reader makes it: (255 - ink) x
// (255 - black) / 255, rounded down.
std::uint8_t light_of(std::uint8_t ink, std::uint8_t black) {
    // For example ink 128 with black 128 gives 127 x 127 / 255 = 63; no ink and no black gives
    // 255.
    return static_cast<std::uint8_t>((255u - ink) * (255u - black) / 255u);
}

template <TiffSampleKind Kind>
void convert_as(const TiffPixelConverter& converter, const TiffSampleRow& row, std::size_t count, std::uint8_t* rgba) {
    const std::uint16_t colours = tiff_colour_samples(converter.colour);
    for (std::size_t i = 0; i < count; ++i, rgba += 4) {
        const std::size_t at = i * row.step;
        // Sample c of pixel i lies at channel[c] + i x step, whether the row is contiguous or
        // planar.
        const auto sample = [&](std::size_t c) { return sample_8bit<Kind>(row.channel[c] + at); };
        switch (converter.colour) {
            case TiffColour::Grey: {
                std::uint8_t v = sample(0);
                // The inversion is applied after reduction to 8 bits, so every sample kind is
                // inverted on the same 0..255 scale.
                if (converter.white_is_zero) v = static_cast<std::uint8_t>(255 - v);
                rgba[0] = rgba[1] = rgba[2] = v;
                break;
            }
            case TiffColour::Rgb:
                for (std::size_t c = 0; c < 3; ++c) rgba[c] = sample(c);
                break;
            case TiffColour::Cmyk: {
                const std::uint8_t black = sample(3);
                for (std::size_t c = 0; c < 3; ++c) rgba[c] = light_of(sample(c), black);
                break;
            }
        }
        // Alpha is the channel right after the colours: index 1 for grey, 3 for RGB, 4 for CMYK.
        rgba[3] = converter.alpha ? sample(colours) : 255;
    }
}

}  // namespace

std::size_t tiff_sample_bytes(TiffSampleKind kind) {
    switch (kind) {
        case TiffSampleKind::Uint8: return 1;
        case TiffSampleKind::Uint16:
        case TiffSampleKind::Half: return 2;
        case TiffSampleKind::Float: return 4;
        case TiffSampleKind::Double: return 8;
    }
    // Reached only for a value outside the enumerators.
    return 1;
}

TiffSampleRow TiffPixelConverter::contiguous_row(const std::uint8_t* row) const {
    TiffSampleRow out;
    const std::size_t size = tiff_sample_bytes(kind);
    // Channels take the first sample slots of each pixel; extra stored samples past them are
    // stepped over. For example Uint16 RGBA with 4 samples puts the channels at 0, 2, 4 and 6 with
    // a step of 8.
    for (std::size_t c = 0; c < channels(); ++c) out.channel[c] = row + c * size;
    out.step = samples * size;
    return out;
}

TiffSampleRow TiffPixelConverter::planar_row(const std::uint8_t* planes, std::size_t plane_bytes, std::size_t offset) const {
    TiffSampleRow out;
    // Each channel comes from its own plane at the same byte offset, and pixels are one sample
    // apart.
    for (std::size_t c = 0; c < channels(); ++c) out.channel[c] = planes + c * plane_bytes + offset;
    out.step = tiff_sample_bytes(kind);
    return out;
}

void TiffPixelConverter::convert(const TiffSampleRow& row, std::size_t count, std::uint8_t* rgba) const {
    switch (kind) {
        case TiffSampleKind::Uint8: return convert_as<TiffSampleKind::Uint8>(*this, row, count, rgba);
        case TiffSampleKind::Uint16: return convert_as<TiffSampleKind::Uint16>(*this, row, count, rgba);
        case TiffSampleKind::Half: return convert_as<TiffSampleKind::Half>(*this, row, count, rgba);
        case TiffSampleKind::Float: return convert_as<TiffSampleKind::Float>(*this, row, count, rgba);
        case TiffSampleKind::Double: return convert_as<TiffSampleKind::Double>(*this, row, count, rgba);
    }
}
