/*
 * Checks resample_lanczos3 against a Lanczos3 reference worked out in double precision straight
 * from the kernel's definition, and against properties that must hold exactly: alpha weighting,
 * constant colour, transparent pixels lending no colour, zero sides and refusal of oversized
 * targets. Each test runs every entry of VARIANTS through resample, which turns an error result
 * into a test failure and an empty image. The reference is separable: weight_matrix gives per-axis
 * weights, reference_resample applies the horizontal ones and then the vertical ones to
 * premultiplied values, and the comparison divides by alpha to get straight colour.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "core/limits.h"
#include "dsp/lanczos3.h"
#include "image/messages.h"
#include "support.h"

using test_support::solid_image;

namespace {

// Random colours; alpha is 0 for a quarter of the pixels, 255 for a quarter, anything for the rest.
Rgba8Image random_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    Rgba8Image image{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        // A linear congruential step; the seed advances twice per pixel, once for the three colour
        // bytes taken from its top bytes and once for the alpha.
        seed = seed * 1664525u + 1013904223u;
        image.pixels[i] = static_cast<std::uint8_t>(seed >> 24);
        image.pixels[i + 1] = static_cast<std::uint8_t>(seed >> 16);
        image.pixels[i + 2] = static_cast<std::uint8_t>(seed >> 8);
        seed = seed * 1664525u + 1013904223u;
        // The top two bits give kinds 0 to 3, and kinds 2 and 3 both take seed >> 8, so half the
        // pixels get an arbitrary alpha.
        const std::uint32_t kind = seed >> 30;
        image.pixels[i + 3] = kind == 0 ? 0 : kind == 1 ? 255 : static_cast<std::uint8_t>(seed >> 8);
    }
    return image;
}

struct Variant {
    const char* name;
    ResampleOrder order;
    ResampleKernels kernels;
};

// Five ways of calling the resampler: the three pass orders with the Best kernels and the two
// explicit orders with the Baseline kernels.
constexpr Variant VARIANTS[] = {
    {"auto", ResampleOrder::Auto, ResampleKernels::Best},
    {"horizontal first", ResampleOrder::HorizontalFirst, ResampleKernels::Best},
    {"vertical first", ResampleOrder::VerticalFirst, ResampleKernels::Best},
    {"horizontal first, baseline", ResampleOrder::HorizontalFirst, ResampleKernels::Baseline},
    {"vertical first, baseline", ResampleOrder::VerticalFirst, ResampleKernels::Baseline},
};

Rgba8Image resample(const Rgba8Image& image, std::uint32_t width, std::uint32_t height, const Variant& v) {
    auto result = resample_lanczos3(image, width, height, v.order, v.kernels);
    EXPECT_TRUE(result.has_value());
    // On failure an empty image comes back, so the caller's size or equality checks fail instead
    // of reading pixels.
    return result ? std::move(*result) : Rgba8Image{};
}

// Lanczos3 straight from its definition, in f64: every source sample inside the support counts,
// weights normalised over the samples the image has, colour weighted by alpha.
double lanczos3(double x) {
    x = std::fabs(x);
    if (x >= 3.0) return 0.0;
    // Handled apart because the formula below would be 0 / 0 at x = 0.
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    // Equals sinc(x) times sinc(x / 3), which is zero from |x| = 3 onward.
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

std::vector<double> weight_matrix(std::uint32_t in, std::uint32_t out) {
    std::vector<double> m(static_cast<std::size_t>(in) * out, 0.0);
    // When shrinking, the kernel is widened by the scale, so it covers 3 x scale source pixels on
    // each side; when enlarging, stretch stays 1. For example, 37 to 16 gives scale 2.3125.
    const double scale = static_cast<double>(in) / out;
    const double stretch = std::max(1.0, scale);
    for (std::uint32_t i = 0; i < out; ++i) {
        // Output pixel i has its centre at (i + 0.5) x scale in source coordinates, and source
        // pixel j has its centre at j + 0.5.
        const double center = (i + 0.5) * scale;
        double sum = 0.0;
        for (std::uint32_t j = 0; j < in; ++j) sum += m[i * in + j] = lanczos3((j + 0.5 - center) / stretch);
        // Each row is divided by its own sum, so weights that fall outside the image at the edges
        // are dropped and the rest still sum to 1, which keeps a flat colour flat.
        for (std::uint32_t j = 0; j < in; ++j) m[i * in + j] /= sum;
    }
    return m;
}

struct Reference {
    // Colour channels hold colour x alpha, up to 255 x 255; channel 3 holds alpha alone.
    std::vector<double> premultiplied;  // width x height x 4: colour x alpha, then alpha

    double at(std::uint32_t width, std::uint32_t x, std::uint32_t y, int c) const {
        return premultiplied[(static_cast<std::size_t>(y) * width + x) * 4 + c];
    }
};

Reference reference_resample(const Rgba8Image& image, std::uint32_t tw, std::uint32_t th) {
    const std::uint32_t w = image.width, h = image.height;
    const std::vector<double> wx = weight_matrix(w, tw), wy = weight_matrix(h, th);
    // After the horizontal pass there are tw x h rows, still premultiplied, and the vertical pass
    // reads them.
    std::vector<double> rows(static_cast<std::size_t>(tw) * h * 4, 0.0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < tw; ++x)
            for (std::uint32_t j = 0; j < w; ++j) {
                const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * w + j) * 4];
                const double weight = wx[x * w + j];
                // Colour is multiplied by alpha before weighting, so a transparent sample
                // contributes nothing to any channel.
                for (int c = 0; c < 3; ++c) rows[(y * tw + x) * 4 + c] += weight * p[c] * p[3];
                rows[(y * tw + x) * 4 + 3] += weight * p[3];
            }
    Reference ref{std::vector<double>(static_cast<std::size_t>(tw) * th * 4, 0.0)};
    for (std::uint32_t y = 0; y < th; ++y)
        for (std::uint32_t k = 0; k < h; ++k)
            for (std::uint32_t x = 0; x < tw; ++x)
                for (int c = 0; c < 4; ++c)
                    ref.premultiplied[(y * tw + x) * 4 + c] += wy[y * h + k] * rows[(k * tw + x) * 4 + c];
    return ref;
}

// Lanczos has negative lobes, so sums can overshoot below 0 or above 255 near sharp edges.
int clamp_round(double v) { return static_cast<int>(std::clamp(std::round(v), 0.0, 255.0)); }

}  // namespace

// Every pass order and kernel set against the f64 definition: each byte within 1 (float rounding).
TEST(Resample, MatchesTheLanczos3Definition) {
    struct Shape {
        std::uint32_t w, h, tw, th;
    };
    const Shape shapes[] = {
        {37, 23, 16, 11},   // down on both axes
        {37, 23, 80, 50},   // up on both axes
        {40, 30, 97, 13},   // up in x, down in y
        {23, 200, 9, 37},   // tall: the ring of rows wraps many times
        {31, 17, 31, 40},   // the width stays
        {31, 17, 12, 17},   // the height stays
        {1, 1, 5, 3},       // a single pixel
        {45, 29, 1, 1},     // down to a single pixel
        {300, 2, 7, 9},     // strong horizontal shrink
    };
    for (const Shape& s : shapes) {
        const Rgba8Image image = random_image(s.w, s.h, s.w * 1000 + s.tw);
        const Reference ref = reference_resample(image, s.tw, s.th);
        for (const Variant& v : VARIANTS) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " -> " << s.tw << "x" << s.th << ", " << v.name);
            const Rgba8Image out = resample(image, s.tw, s.th, v);
            ASSERT_EQ(out.width, s.tw);
            ASSERT_EQ(out.height, s.th);
            ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(s.tw) * s.th * 4);
            int mismatches = 0;
            for (std::uint32_t y = 0; y < s.th; ++y)
                for (std::uint32_t x = 0; x < s.tw; ++x) {
                    const double a = ref.at(s.tw, x, y, 3);
                    // Alpha near 0.5 may round to 0 or 1 in float, which flips whether colour must
                    // be zero, so such pixels are skipped.
                    if (std::fabs(a - 0.5) < 0.01) continue;  // alpha on the edge of rounding to 0
                    const std::uint8_t* p = &out.pixels[(static_cast<std::size_t>(y) * s.tw + x) * 4];
                    const int ea = clamp_round(a);
                    bool ok = std::abs(p[3] - ea) <= 1;
                    for (int c = 0; c < 3; ++c) {
                        // Straight colour is premultiplied colour divided by alpha; an expected
                        // alpha of 0 expects black.
                        const int ec = ea == 0 ? 0 : clamp_round(ref.at(s.tw, x, y, c) / a);
                        // Colour of a nearly transparent pixel is the quotient of two small sums.
                        ok = ok && (a < 2.0 ? true : std::abs(p[c] - ec) <= 1);
                        // Where both alphas are 0, the colour must be exactly 0, not merely close.
                        if (ea == 0 && p[3] == 0) ok = ok && p[c] == 0;
                    }
                    // Only the first three bad pixels of each variant are printed; the count is
                    // still checked in full.
                    if (!ok && ++mismatches <= 3)
                        ADD_FAILURE() << "pixel " << x << "," << y << ": got " << int(p[0]) << " " << int(p[1])
                                      << " " << int(p[2]) << " " << int(p[3]) << ", expected alpha " << a;
                }
            EXPECT_EQ(mismatches, 0);
        }
    }
}

TEST(Resample, WeighsColourByAlpha) {
    // Shrinking 2 to 1 gives scale 2 and stretch 2, with the centre at 1; the samples at 0.5 and
    // 1.5 sit at x = plus or minus 0.25, so their weights are equal.
    Rgba8Image image{2, 1, {200, 0, 0, 255, 0, 0, 200, 51}};
    for (const Variant& v : VARIANTS) {
        SCOPED_TRACE(v.name);
        // Both taps weigh 1/2: alpha 153, red 200*255/306, blue 200*51/306.
        EXPECT_EQ(resample(image, 1, 1, v).pixels, (Bytes{167, 0, 33, 153}));
    }
}

TEST(Resample, KeepsAConstantColour) {
    struct Shape {
        std::uint32_t tw, th;
    };
    const Shape shapes[] = {{17, 13}, {97, 71}, {40, 7}, {3, 90}};
    for (const std::uint8_t alpha : {std::uint8_t{255}, std::uint8_t{128}}) {
        // A uniform premultiplied value divided by the same alpha gives back the exact colour,
        // even at alpha 128 and in every direction of scaling.
        const Rgba8Image image = solid_image(40, 30, 37, 150, 220, alpha);
        for (const Shape& s : shapes)
            for (const Variant& v : VARIANTS) {
                SCOPED_TRACE(testing::Message() << s.tw << "x" << s.th << " alpha " << int(alpha) << ", " << v.name);
                EXPECT_EQ(resample(image, s.tw, s.th, v), solid_image(s.tw, s.th, 37, 150, 220, alpha));
            }
    }
}

TEST(Resample, TransparentNeighboursLendNoColour) {
    // The left half is opaque red and the right half transparent green. Green never enters the
    // result, so every visible pixel must be pure red, while pixels far enough right stay clear
    // with zero colour.
    Rgba8Image image = solid_image(40, 20, 255, 0, 0, 255);
    for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 20; x < 40; ++x) {
            std::uint8_t* p = &image.pixels[(y * 40 + x) * 4];
            p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 0;  // transparent green
        }
    struct Shape {
        std::uint32_t tw, th;
    };
    const Shape shapes[] = {{17, 9}, {90, 45}, {13, 20}, {40, 61}};
    for (const Shape& s : shapes)
        for (const Variant& v : VARIANTS) {
            SCOPED_TRACE(testing::Message() << s.tw << "x" << s.th << ", " << v.name);
            const Rgba8Image out = resample(image, s.tw, s.th, v);
            ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(s.tw) * s.th * 4);
            int visible = 0, clear = 0;
            for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
                const std::uint8_t* p = &out.pixels[i];
                if (p[3] > 0) {
                    ++visible;
                    EXPECT_EQ(p[0], 255) << "at byte " << i;
                    EXPECT_EQ(p[1], 0) << "at byte " << i;
                    EXPECT_EQ(p[2], 0) << "at byte " << i;
                } else {
                    ++clear;
                    EXPECT_EQ(p[0] | p[1] | p[2], 0) << "at byte " << i;
                }
            }
            EXPECT_GT(visible, 0);
            EXPECT_GT(clear, 0);
        }
}

TEST(Resample, FullyTransparentStaysTransparent) {
    const Rgba8Image image = solid_image(30, 20, 90, 80, 70, 0);
    for (const Variant& v : VARIANTS) {
        SCOPED_TRACE(v.name);
        // Colour stored under zero alpha is dropped: the output is all zeros, not 90, 80, 70.
        EXPECT_EQ(resample(image, 11, 7, v), solid_image(11, 7, 0, 0, 0, 0));
        EXPECT_EQ(resample(image, 61, 45, v), solid_image(61, 45, 0, 0, 0, 0));
    }
}

TEST(Resample, ZeroSidesBecomeOne) {
    const Rgba8Image image = solid_image(6, 4, 10, 20, 30, 255);
    for (const Variant& v : VARIANTS) {
        SCOPED_TRACE(v.name);
        // A zero target side is taken as 1, so 0 x 0 gives one pixel and 0 x 3 gives a single
        // column.
        EXPECT_EQ(resample(image, 0, 0, v), solid_image(1, 1, 10, 20, 30, 255));
        EXPECT_EQ(resample(image, 0, 3, v), solid_image(1, 3, 10, 20, 30, 255));
    }
}

TEST(Resample, RefusesMoreThanMaxPixelsBeforeAllocating) {
    const Rgba8Image image = random_image(4, 4, 1);
    struct Size {
        std::uint32_t width, height;
    };
    // Each size must be refused with TooLarge. 65532 x 65532 x 4 bytes overflows 32 bits, and the
    // last product overflows 64 bits once multiplied by 4.
    const Size sizes[] = {{16383, 16384}, {1, 268'402'690}, {65532, 65532}, {4294967295u, 4294967295u}};
    for (const Size& s : sizes)
        for (const Variant& v : VARIANTS) {
            SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << ", " << v.name);
            const auto result = resample_lanczos3(image, s.width, s.height, v.order, v.kernels);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, ErrorKind::TooLarge);
            EXPECT_EQ(user_message(result.error()), MSG_IMAGE_TOO_LARGE);
        }
}
