#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "image/messages.h"
#include "image/resize.h"
#include "support.h"

using test_support::solid_image;

namespace {

ResizeRule rule_of(const std::string& mode, bool lock_aspect = true, bool no_upscale = true) {
    ResizeRule rule;
    rule.enabled = true;
    rule.mode = mode;
    rule.lockAspect = lock_aspect;
    rule.noUpscale = no_upscale;
    return rule;
}

ResizeRule percent_rule(double percent, bool no_upscale = true) {
    ResizeRule rule = rule_of("percent", true, no_upscale);
    rule.percent = percent;
    return rule;
}

ResizeRule longest_rule(std::uint32_t longest, bool no_upscale = true) {
    ResizeRule rule = rule_of("longest", true, no_upscale);
    rule.longest = longest;
    return rule;
}

ResizeRule width_rule(std::uint32_t width, bool lock_aspect, bool no_upscale = true) {
    ResizeRule rule = rule_of("width", lock_aspect, no_upscale);
    rule.width = width;
    return rule;
}

ResizeRule height_rule(std::uint32_t height, bool lock_aspect, bool no_upscale = true) {
    ResizeRule rule = rule_of("height", lock_aspect, no_upscale);
    rule.height = height;
    return rule;
}

ResizeRule exact_rule(std::uint32_t width, std::uint32_t height, bool lock_aspect, bool no_upscale = true) {
    ResizeRule rule = rule_of("exact", lock_aspect, no_upscale);
    rule.width = width;
    rule.height = height;
    return rule;
}

// Random colours; alpha is 0 for a quarter of the pixels, 255 for a quarter, anything for the rest.
Rgba8Image random_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    Rgba8Image image{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        seed = seed * 1664525u + 1013904223u;
        image.pixels[i] = static_cast<std::uint8_t>(seed >> 24);
        image.pixels[i + 1] = static_cast<std::uint8_t>(seed >> 16);
        image.pixels[i + 2] = static_cast<std::uint8_t>(seed >> 8);
        seed = seed * 1664525u + 1013904223u;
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
    return result ? std::move(*result) : Rgba8Image{};
}

// Lanczos3 straight from its definition, in f64: every source sample inside the support counts,
// weights normalised over the samples the image has, colour weighted by alpha.
double lanczos3(double x) {
    x = std::fabs(x);
    if (x >= 3.0) return 0.0;
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

std::vector<double> weight_matrix(std::uint32_t in, std::uint32_t out) {
    std::vector<double> m(static_cast<std::size_t>(in) * out, 0.0);
    const double scale = static_cast<double>(in) / out;
    const double stretch = std::max(1.0, scale);
    for (std::uint32_t i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        double sum = 0.0;
        for (std::uint32_t j = 0; j < in; ++j) sum += m[i * in + j] = lanczos3((j + 0.5 - center) / stretch);
        for (std::uint32_t j = 0; j < in; ++j) m[i * in + j] /= sum;
    }
    return m;
}

struct Reference {
    std::vector<double> premultiplied;  // width x height x 4: colour x alpha, then alpha

    double at(std::uint32_t width, std::uint32_t x, std::uint32_t y, int c) const {
        return premultiplied[(static_cast<std::size_t>(y) * width + x) * 4 + c];
    }
};

Reference reference_resample(const Rgba8Image& image, std::uint32_t tw, std::uint32_t th) {
    const std::uint32_t w = image.width, h = image.height;
    const std::vector<double> wx = weight_matrix(w, tw), wy = weight_matrix(h, th);
    std::vector<double> rows(static_cast<std::size_t>(tw) * h * 4, 0.0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < tw; ++x)
            for (std::uint32_t j = 0; j < w; ++j) {
                const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * w + j) * 4];
                const double weight = wx[x * w + j];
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

int clamp_round(double v) { return static_cast<int>(std::clamp(std::round(v), 0.0, 255.0)); }

TEST(ResizeSide, RoundsHalfAwayAndClamps) {
    struct Case {
        double value;
        std::uint32_t side;
    };
    const Case cases[] = {
        {0.5, 1}, {1.5, 2}, {2.5, 3}, {2.4999, 2}, {566.399, 566}, {0.0, 1}, {-7.0, 1}, {1.49, 1},
        {std::numeric_limits<double>::quiet_NaN(), 1}, {-std::numeric_limits<double>::infinity(), 1},
        {1e20, 4294967295u}, {std::numeric_limits<double>::infinity(), 4294967295u},
        {4294967294.5, 4294967295u}, {4294967295.4, 4294967295u}, {4294967294.4, 4294967294u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(side_from_f64(c.value), c.side);
    }
}

TEST(ResizeTargetRule, FollowsTheModeTable) {
    using F = FitMode;
    struct Case {
        const char* name;
        std::uint32_t w, h;
        ResizeRule rule;
        std::optional<ResizeTarget> expected;
    };
    ResizeRule disabled = longest_rule(1000);
    disabled.enabled = false;
    const Case cases[] = {
        {"disabled", 4000, 3000, disabled, std::nullopt},
        {"zero width", 0, 3000, longest_rule(1000, false), std::nullopt},
        {"zero height", 4000, 0, longest_rule(1000, false), std::nullopt},
        {"mode in capitals", 4000, 3000, rule_of("Longest"), std::nullopt},
        {"mode with trailing blank", 4000, 3000, rule_of("longest "), std::nullopt},
        {"empty mode", 4000, 3000, rule_of(""), std::nullopt},
        {"percent 50 on 3x3", 3, 3, percent_rule(50), ResizeTarget{2, 2, F::FitInside}},
        {"percent 50 on 101x51", 101, 51, percent_rule(50), ResizeTarget{51, 26, F::FitInside}},
        {"percent 33.3", 1000, 10, percent_rule(33.3), ResizeTarget{333, 3, F::FitInside}},
        {"percent 100 with noUpscale", 640, 480, percent_rule(100), std::nullopt},
        {"percent 100 without noUpscale", 640, 480, percent_rule(100, false), ResizeTarget{640, 480, F::FitInside}},
        {"percent 400 on the largest image", 16383, 16383, percent_rule(400, false),
         ResizeTarget{65532, 65532, F::FitInside}},
        {"longest 1000 on 4000x3000", 4000, 3000, longest_rule(1000), ResizeTarget{1000, 750, F::FitInside}},
        {"longest 1000 on 3000x4000", 3000, 4000, longest_rule(1000), ResizeTarget{750, 1000, F::FitInside}},
        {"longest 16 on 1000x10", 1000, 10, longest_rule(16), ResizeTarget{16, 1, F::FitInside}},
        {"longest 1000 on 800x600 with noUpscale", 800, 600, longest_rule(1000), std::nullopt},
        {"longest 1000 on 800x600 without noUpscale", 800, 600, longest_rule(1000, false),
         ResizeTarget{1000, 750, F::FitInside}},
        {"height 1080 locked", 3000, 2000, height_rule(1080, true), ResizeTarget{1620, 1080, F::FitInside}},
        {"height 1080 unlocked", 3000, 2000, height_rule(1080, false), ResizeTarget{3000, 1080, F::Exact}},
        {"width 800 unlocked", 1000, 500, width_rule(800, false), ResizeTarget{800, 500, F::Exact}},
        {"width 1200 unlocked with noUpscale", 1000, 500, width_rule(1200, false), std::nullopt},
        {"width 1200 unlocked without noUpscale", 1000, 500, width_rule(1200, false, false),
         ResizeTarget{1200, 500, F::Exact}},
        {"width 800 locked on 800x600 with noUpscale", 800, 600, width_rule(800, true), std::nullopt},
        {"width 800 locked on 800x600 without noUpscale", 800, 600, width_rule(800, true, false),
         ResizeTarget{800, 600, F::FitInside}},
        {"width 1006 locked on 1920x1081", 1920, 1081, width_rule(1006, true), ResizeTarget{1006, 566, F::FitInside}},
        {"width 20000 locked on 1x16000", 1, 16000, width_rule(20000, true, false),
         ResizeTarget{20000, 320000000, F::FitInside}},
        {"exact 100x100 locked", 400, 200, exact_rule(100, 100, true), ResizeTarget{100, 100, F::FitInside}},
        {"exact 100x100 unlocked", 400, 200, exact_rule(100, 100, false), ResizeTarget{100, 100, F::Exact}},
        {"exact wider but lower keeps its target with noUpscale", 1000, 500, exact_rule(2000, 100, false),
         ResizeTarget{2000, 100, F::Exact}},
        {"exact larger on both sides with noUpscale", 1000, 500, exact_rule(2000, 600, false), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resize_target(c.w, c.h, c.rule), c.expected);
    }
}

TEST(ResizedSize, FitsInsideTheRoundedBox) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        ResizeTarget target;
        std::uint32_t ew, eh;
    };
    const Case cases[] = {
        {"box of width 1006 on 1920x1081 writes 1005", 1920, 1081, {1006, 566, FitMode::FitInside}, 1005, 566},
        {"exact 100x100 locked on 400x200", 400, 200, {100, 100, FitMode::FitInside}, 100, 50},
        {"exact 100x100 unlocked", 400, 200, {100, 100, FitMode::Exact}, 100, 100},
        {"longest 16 on 1000x10", 1000, 10, {16, 1, FitMode::FitInside}, 16, 1},
        {"box larger than the image", 1000, 500, {2000, 2000, FitMode::FitInside}, 2000, 1000},
        {"exact zero sides become 1", 50, 50, {0, 0, FitMode::Exact}, 1, 1},
        {"an empty image takes the box", 0, 5, {10, 20, FitMode::FitInside}, 10, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resized_size(c.w, c.h, c.target), std::make_pair(c.ew, c.eh));
    }
}

TEST(ApplyResize, ReturnsTheSameBufferWhenTheSizeMatches) {
    const ResizeTarget targets[] = {
        {80, 60, FitMode::FitInside},
        {80, 90, FitMode::FitInside},  // the width decides: scale 1
        {80, 60, FitMode::Exact},
    };
    for (const ResizeTarget& target : targets) {
        SCOPED_TRACE(testing::Message() << target.width << "x" << target.height);
        Rgba8Image image = random_image(80, 60, 7);
        const Bytes before = image.pixels;
        const std::uint8_t* data = image.pixels.data();
        auto result = apply_resize(std::move(image), target);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->pixels.data(), data);
        EXPECT_EQ(result->pixels, before);
        EXPECT_EQ(result->width, 80u);
        EXPECT_EQ(result->height, 60u);
    }
}

TEST(ApplyResize, WritesTheSizeOfTheRuleExamples) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        ResizeRule rule;
        std::uint32_t ew, eh;
    };
    const Case cases[] = {
        {"longest 16 on 1000x10", 1000, 10, longest_rule(16), 16, 1},
        {"height 108 unlocked stretches", 300, 200, height_rule(108, false), 300, 108},
        {"width 800 unlocked squeezes", 1000, 500, width_rule(800, false), 800, 500},
        {"width 1200 unlocked without noUpscale stretches", 1000, 500, width_rule(1200, false, false), 1200, 500},
        {"exact 100x100 locked", 400, 200, exact_rule(100, 100, true), 100, 50},
        {"exact 100x100 unlocked", 400, 200, exact_rule(100, 100, false), 100, 100},
        {"width 1006 locked on 1920x1081", 1920, 1081, width_rule(1006, true), 1005, 566},
        {"percent 250 upscales", 7, 5, percent_rule(250, false), 18, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = resize_target(c.w, c.h, c.rule);
        ASSERT_TRUE(target.has_value());
        auto result = apply_resize(random_image(c.w, c.h, 3), *target);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->width, c.ew);
        EXPECT_EQ(result->height, c.eh);
        EXPECT_EQ(result->pixels.size(), static_cast<std::size_t>(c.ew) * c.eh * 4);
    }
}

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
                    if (std::fabs(a - 0.5) < 0.01) continue;  // alpha on the edge of rounding to 0
                    const std::uint8_t* p = &out.pixels[(static_cast<std::size_t>(y) * s.tw + x) * 4];
                    const int ea = clamp_round(a);
                    bool ok = std::abs(p[3] - ea) <= 1;
                    for (int c = 0; c < 3; ++c) {
                        const int ec = ea == 0 ? 0 : clamp_round(ref.at(s.tw, x, y, c) / a);
                        // Colour of a nearly transparent pixel is the quotient of two small sums.
                        ok = ok && (a < 2.0 ? true : std::abs(p[c] - ec) <= 1);
                        if (ea == 0 && p[3] == 0) ok = ok && p[c] == 0;
                    }
                    if (!ok && ++mismatches <= 3)
                        ADD_FAILURE() << "pixel " << x << "," << y << ": got " << int(p[0]) << " " << int(p[1])
                                      << " " << int(p[2]) << " " << int(p[3]) << ", expected alpha " << a;
                }
            EXPECT_EQ(mismatches, 0);
        }
    }
}

TEST(Resample, WeighsColourByAlpha) {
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
        const Rgba8Image image = solid_image(40, 30, 37, 150, 220, alpha);
        for (const Shape& s : shapes)
            for (const Variant& v : VARIANTS) {
                SCOPED_TRACE(testing::Message() << s.tw << "x" << s.th << " alpha " << int(alpha) << ", " << v.name);
                EXPECT_EQ(resample(image, s.tw, s.th, v), solid_image(s.tw, s.th, 37, 150, 220, alpha));
            }
    }
}

TEST(Resample, TransparentNeighboursLendNoColour) {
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
        EXPECT_EQ(resample(image, 11, 7, v), solid_image(11, 7, 0, 0, 0, 0));
        EXPECT_EQ(resample(image, 61, 45, v), solid_image(61, 45, 0, 0, 0, 0));
    }
}

TEST(ApplyResize, RefusesMoreThanMaxPixels) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        ResizeTarget target;
    };
    const Case cases[] = {
        {"65532 x 65532", 4, 4, {65532, 65532, FitMode::Exact}},
        {"one row above the limit", 4, 4, {16383, 16384, FitMode::Exact}},
        {"width 20000 locked on 1x16000", 1, 16000, {20000, 320000000, FitMode::FitInside}},
        {"both sides at their maximum", 4, 4, {4294967295u, 4294967295u, FitMode::Exact}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = apply_resize(random_image(c.w, c.h, 1), c.target);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), MSG_IMAGE_TOO_LARGE);
    }
}

// A buffer that cannot be had ends in a message, not in the end of the process.
TEST(ApplyResize, ReportsAFailedAllocation) {
    rlimit old{};
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer needs more address space than the test allows";
#endif
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    if (old.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "address space already limited";
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) GTEST_SKIP() << "no /proc/self/statm";
    rlimit tight = old;
    tight.rlim_cur = pages * 4096 + (256u << 20);  // far below the 1 GiB that 16383 x 16383 needs
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    auto result = apply_resize(random_image(2, 2, 5), {16383, 16383, FitMode::Exact});
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), friendly_error_message("Memory limit exceeded"));
}

TEST(FlattenOntoWhite, CompositesTheExamples) {
    Rgba8Image image{5, 1, {0, 0, 0, 128, 200, 100, 50, 64, 0, 0, 0, 1, 255, 0, 0, 0, 100, 150, 200, 255}};
    flatten_onto_white(image);
    EXPECT_EQ(image.pixels,
              (Bytes{127, 127, 127, 255, 241, 216, 204, 255, 254, 254, 254, 255, 255, 255, 255, 255, 100, 150, 200, 255}));
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 1u);
}

TEST(FlattenOntoWhite, MatchesTheIntegerFormulaForEveryPair) {
    // Pixel (c, a): red c, green 255 - c, blue c / 2.
    Rgba8Image image{256, 256, Bytes(256 * 256 * 4)};
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c < 256; ++c) {
            std::uint8_t* p = &image.pixels[(a * 256 + c) * 4];
            p[0] = static_cast<std::uint8_t>(c);
            p[1] = static_cast<std::uint8_t>(255 - c);
            p[2] = static_cast<std::uint8_t>(c / 2);
            p[3] = static_cast<std::uint8_t>(a);
        }
    const std::uint8_t* data = image.pixels.data();
    flatten_onto_white(image);
    EXPECT_EQ(image.pixels.data(), data);
    const auto expected = [](unsigned c, unsigned a) {
        const unsigned num = c * a + 255 * (255 - a);
        return static_cast<std::uint8_t>((num + 127) / 255);  // nearest; no halves occur
    };
    int mismatches = 0;
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c < 256; ++c) {
            const std::uint8_t* p = &image.pixels[(a * 256 + c) * 4];
            const bool ok = p[0] == expected(c, a) && p[1] == expected(255 - c, a) && p[2] == expected(c / 2, a) &&
                            p[3] == 255;
            if (!ok && ++mismatches <= 5)
                ADD_FAILURE() << "c " << c << " a " << a << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2])
                              << " " << int(p[3]);
        }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
