#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "dec/tiff_samples.h"
#include "support.h"

namespace {

// The samples' bytes, in the machine's order.
template <class T>
Bytes machine_bytes(const std::vector<T>& values) {
    Bytes out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// One grey sample a pixel, converted.
Bytes grey_of(TiffSampleKind kind, const Bytes& samples, std::size_t count) {
    const TiffPixelConverter converter{kind, 1, TiffColour::Grey, false, false};
    Bytes rgba(count * 4);
    converter.convert(converter.contiguous_row(samples.data()), count, rgba.data());
    Bytes grey;
    for (std::size_t i = 0; i < count; ++i) grey.push_back(rgba[i * 4]);
    return grey;
}

// Sixteen bits round to the nearest of 8; floating point is clamped to 0..1 and rounded, the
// values beyond any scale (infinities, NaN) and the tiny ones (half-precision subnormals) included.
TEST(TiffSamples, EveryKindBecomesEightBits) {
    const std::vector<std::uint16_t> wide = {0, 128, 129, 257, 32767, 32896, 65406, 65535};
    EXPECT_EQ(grey_of(TiffSampleKind::Uint16, machine_bytes(wide), wide.size()), (Bytes{0, 0, 1, 1, 127, 128, 254, 255}));
    // 0, 0.5, 1, 2, -1, +inf, -inf, NaN, the least subnormal, 2^-8 (255 x 2^-8 rounds to 1).
    const std::vector<std::uint16_t> halves = {0x0000, 0x3800, 0x3C00, 0x4000, 0xBC00,
                                               0x7C00, 0xFC00, 0x7E00, 0x0001, 0x1C00};
    EXPECT_EQ(grey_of(TiffSampleKind::Half, machine_bytes(halves), halves.size()),
              (Bytes{0, 128, 255, 255, 0, 255, 0, 0, 0, 1}));
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> floats = {0.0f, -0.0f, 0.5f, 0.998f, 1.0f, 7.0f, -inf, inf, nan};
    const Bytes from_floats = {0, 0, 128, 254, 255, 255, 0, 255, 0};
    EXPECT_EQ(grey_of(TiffSampleKind::Float, machine_bytes(floats), floats.size()), from_floats);
    const std::vector<double> doubles(floats.begin(), floats.end());
    EXPECT_EQ(grey_of(TiffSampleKind::Double, machine_bytes(doubles), doubles.size()), from_floats);
}

// The same samples give the same pixels from planes as side by side, for every colour model.
TEST(TiffSamples, PlanarRowsReadLikeContiguousOnes) {
    const std::size_t pixels = 7;
    for (const TiffColour colour : {TiffColour::Grey, TiffColour::Rgb, TiffColour::Cmyk})
        for (const bool alpha : {false, true}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(colour) << (alpha ? " with alpha" : ""));
            const TiffPixelConverter converter{TiffSampleKind::Uint16,
                                               static_cast<std::uint16_t>(tiff_colour_samples(colour) + (alpha ? 1 : 0)),
                                               colour, false, alpha};
            const std::size_t channels = converter.channels();
            std::vector<std::uint16_t> side_by_side(pixels * channels), planes(pixels * channels);
            for (std::size_t i = 0; i < pixels; ++i)
                for (std::size_t c = 0; c < channels; ++c) {
                    const auto v = static_cast<std::uint16_t>((i * 9001 + c * 17389) * 7);
                    side_by_side[i * channels + c] = v;
                    planes[c * pixels + i] = v;
                }
            const Bytes contiguous = machine_bytes(side_by_side), planar = machine_bytes(planes);
            Bytes from_contiguous(pixels * 4), from_planes(pixels * 4);
            converter.convert(converter.contiguous_row(contiguous.data()), pixels, from_contiguous.data());
            converter.convert(converter.planar_row(planar.data(), pixels * 2, 0), pixels, from_planes.data());
            EXPECT_EQ(from_planes, from_contiguous);
            for (std::size_t i = 0; i < pixels; ++i)
                EXPECT_EQ(from_planes[i * 4 + 3], alpha ? (side_by_side[i * channels + channels - 1] * 255u + 32767u) / 65535u : 255u);
        }
}

// Grey stored with white as zero is turned back; the alpha sample after it stays as stored.
TEST(TiffSamples, WhiteIsZeroGreyIsInvertedAndItsAlphaIsNot) {
    const TiffPixelConverter converter{TiffSampleKind::Uint8, 2, TiffColour::Grey, true, true};
    const Bytes samples = {0, 10, 100, 200, 255, 255};
    Bytes rgba(12);
    converter.convert(converter.contiguous_row(samples.data()), 3, rgba.data());
    EXPECT_EQ(rgba, (Bytes{255, 255, 255, 10, 155, 155, 155, 200, 0, 0, 0, 255}));
}

}  // namespace
