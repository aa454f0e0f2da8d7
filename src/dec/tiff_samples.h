// TIFF samples as stored, turned into RGBA8: the sample kinds and colour models that the TIFF
// decoder reads itself, from contiguous or planar rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/// Sample kinds read as stored: unsigned 8 and 16 bits, IEEE floating point of 16, 32 and 64 bits
/// (in the machine's byte order, as libtiff hands them over).
enum class TiffSampleKind { Uint8, Uint16, Half, Float, Double };

/// The bytes one sample of this kind takes.
std::size_t tiff_sample_bytes(TiffSampleKind kind);

/// Colour models read as stored; CMYK is inks (InkSet CMYK).
enum class TiffColour { Grey, Rgb, Cmyk };

/// The colour samples of a pixel: 1 for grey, 3 for RGB, 4 for CMYK.
constexpr std::uint16_t tiff_colour_samples(TiffColour colour) {
    return colour == TiffColour::Grey ? 1 : colour == TiffColour::Rgb ? 3 : 4;
}

/// The most samples a pixel is read from: four inks and alpha.
inline constexpr std::size_t TIFF_MAX_CHANNELS = 5;

/// Where the samples of one row of pixels lie: sample c of pixel i at channel[c] + i x step.
struct TiffSampleRow {
    std::array<const std::uint8_t*, TIFF_MAX_CHANNELS> channel{};
    std::size_t step = 0;
};

/// Turns stored pixels of one kind and colour model into RGBA8.
struct TiffPixelConverter {
    TiffSampleKind kind;
    std::uint16_t samples;  ///< samples a pixel, as stored side by side
    TiffColour colour;
    bool white_is_zero;  ///< grey stored inverted
    bool alpha;          ///< the sample after the colours is alpha

    /// The samples a pixel is read from: the colours, then alpha.
    std::uint16_t channels() const { return static_cast<std::uint16_t>(tiff_colour_samples(colour) + (alpha ? 1 : 0)); }

    /// A row of contiguous samples that starts at `row`.
    TiffSampleRow contiguous_row(const std::uint8_t* row) const;

    /// A row that starts `offset` bytes into each plane, the planes lying `plane_bytes` apart from
    /// `planes` on, one a channel.
    TiffSampleRow planar_row(const std::uint8_t* planes, std::size_t plane_bytes, std::size_t offset) const;

    /// Writes `count` pixels of the row as RGBA8 (4 bytes a pixel) at `rgba`: 16-bit samples rounded
    /// to 8 bits, floating-point ones clamped to 0..1, scaled and rounded (NaN gives 0); grey copied
    /// into R, G and B; CMYK as light, (255 - ink) x (255 - black) / 255 rounded down; alpha as
    /// stored, 255 without one.
    void convert(const TiffSampleRow& row, std::size_t count, std::uint8_t* rgba) const;
};
