/*
 * Tests the resize steps one at a time. resize_target turns a ResizeRule and the source size into
 * a box with a FitMode, or into nothing when no resize should happen. resized_size fits the source
 * into that box, and apply_resize makes the pixels, checked against a direct resample_lanczos3
 * call. Further tests cover the pixel-count limit, a failed allocation and the user messages for
 * both. The last tests check that flatten_onto_white's blend equals a rounded integer formula. The
 * rule helpers turn on noUpscale and the aspect lock unless told otherwise.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dsp/lanczos3.h"
#include "image/messages.h"
#include "image/resize.h"
#include "support.h"

using test_support::noise_image;

namespace {

// Sets only the mode and the flags; each helper below then fills the side fields its mode reads,
// and the other fields keep ResizeRule's defaults.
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

}  // namespace

// side_from_f64 rounds half away from zero and clamps to 1 .. 4294967295. NaN, zero and negatives
// give 1, and 4294967294.5 rounds up to the maximum.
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

TEST(ResizeTarget, BoxOfEveryModeAndTheNoUpscaleRule) {
    using F = FitMode;
    struct Case {
        const char* name;
        std::uint32_t w, h;
        ResizeRule rule;
        // nullopt means no resize. With noUpscale, a rule whose box does not shrink the image on
        // at least one side gives nullopt. An exact 2000 x 100 box on 1000 x 500 lowers the
        // height, so it is kept.
        std::optional<ResizeTarget> expected;
    };
    // Otherwise a valid rule, so its nullopt comes from enabled alone.
    ResizeRule disabled = longest_rule(1000);
    disabled.enabled = false;
    // Mode names must match exactly. Locked sides round through side_from_f64: 101 at 50% gives
    // 50.5, which becomes 51; 1081 * 1006 / 1920 = 566.399, which becomes 566. Unlocked, the
    // unnamed side keeps the source's length with FitMode::Exact. resize_target does not cap the
    // box (320000000 rows); apply_resize refuses it later.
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

// FitInside scales by the smaller of the two box-to-source ratios. For 1920 x 1081 in 1006 x 566
// the height ratio 566 / 1081 = 0.5236 is the smaller, and 1920 * 0.5236 = 1005.3, which rounds to
// 1005. Exact takes the box's sides with zeros raised to 1, and an empty source takes the box as
// it is.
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

// When the fitted size equals the source size, apply_resize returns the image without resampling.
// For the 80 x 90 box the ratios are 1 and 1.5, so the scale is 1.
TEST(ApplyResize, ReturnsTheSameBufferWhenTheSizeMatches) {
    const ResizeTarget targets[] = {
        {80, 60, FitMode::FitInside},
        {80, 90, FitMode::FitInside},  // the width decides: scale 1
        {80, 60, FitMode::Exact},
    };
    for (const ResizeTarget& target : targets) {
        SCOPED_TRACE(testing::Message() << target.width << "x" << target.height);
        Rgba8Image image = noise_image(80, 60, 255, 7);
        const Bytes before = image.pixels;
        const std::uint8_t* data = image.pixels.data();
        // The buffer is moved in; the equal pointer and bytes afterwards show it came back without
        // a copy or a change.
        auto result = apply_resize(std::move(image), target);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->pixels.data(), data);
        EXPECT_EQ(result->pixels, before);
        EXPECT_EQ(result->width, 80u);
        EXPECT_EQ(result->height, 60u);
    }
}

// The expected sides come from resized_size, not from the box: width 1006 writes 1005. At 250%, 7
// x 5 gives 17.5 and 12.5, which round to 18 x 13.
TEST(ApplyResize, WritesTheFittedSizeOfEachRule) {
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
        const Rgba8Image source = noise_image(c.w, c.h, 255, 3);
        auto result = apply_resize(source, *target);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->width, c.ew);
        EXPECT_EQ(result->height, c.eh);
        EXPECT_EQ(result->pixels.size(), static_cast<std::size_t>(c.ew) * c.eh * 4);
        // The pixels are the resampler's.
        EXPECT_EQ(*result, resample_lanczos3(source, c.ew, c.eh).value());
    }
}

// The product of the sides is checked, so 16383 x 16384 (one row over 16383 x 16383) is refused,
// and so is the 320000000-row box that resize_target let through.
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
        auto result = apply_resize(noise_image(c.w, c.h, 255, 1), c.target);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, ErrorKind::TooLarge);
        EXPECT_EQ(user_message(result.error()), MSG_IMAGE_TOO_LARGE);
    }
}

// A buffer that cannot be had ends in a message, not in the end of the process.
TEST(ApplyResize, ReportsAFailedAllocation) {
    rlimit old{};
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer needs more address space than the test allows";
#endif
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    // An existing limit is left untouched; the test only tightens an unlimited address space and
    // then restores it.
    if (old.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "address space already limited";
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    // The first field of statm is the process's total size in pages.
    if (!(statm >> pages)) GTEST_SKIP() << "no /proc/self/statm";
    rlimit tight = old;
    // The limit is the current size (counting 4096-byte pages) plus 256 MiB of room.
    tight.rlim_cur = pages * 4096 + (256u << 20);  // far below the 1 GiB that 16383 x 16383 needs
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    auto result = apply_resize(noise_image(2, 2, 255, 5), {16383, 16383, FitMode::Exact});
    // The limit is restored before any assertion, because a failing ASSERT returns from the test
    // and would otherwise leave the limit in place for later tests.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::OutOfMemory);
    EXPECT_EQ(user_message(result.error()), "处理失败：Memory limit exceeded");
}

// Each channel becomes (c * a + 255 * (255 - a)) / 255, rounded. For (200, 100, 50, 64) the red
// channel is (12800 + 48705) / 255 = 241.2, which gives 241. Alpha 0 gives white, and alpha 255
// leaves the pixel as it was.
TEST(FlattenOntoWhite, CompositesOverWhiteAndMakesOpaque) {
    Rgba8Image image{5, 1, {0, 0, 0, 128, 200, 100, 50, 64, 0, 0, 0, 1, 255, 0, 0, 0, 100, 150, 200, 255}};
    flatten_onto_white(image);
    EXPECT_EQ(image.pixels,
              (Bytes{127, 127, 127, 255, 241, 216, 204, 255, 254, 254, 254, 255, 255, 255, 255, 255, 100, 150, 200, 255}));
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 1u);
}

TEST(FlattenOntoWhite, EqualsTheRoundedIntegerBlendForEveryPair) {
    // Pixel (c, a): red c, green 255 - c, blue c / 2.
    Rgba8Image image{256, 256, Bytes(256 * 256 * 4)};
    // Row a holds alpha a, and column c sets the three channels, so every alpha meets every value
    // of red and green.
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
    // The blend works in place, so the buffer must not be replaced.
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
            // Every mismatch is counted, but only the first five are printed, so the output stays
            // short.
            if (!ok && ++mismatches <= 5)
                ADD_FAILURE() << "c " << c << " a " << a << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2])
                              << " " << int(p[3]);
        }
    EXPECT_EQ(mismatches, 0);
}
