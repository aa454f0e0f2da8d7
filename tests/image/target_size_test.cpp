#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "enc/encode.h"
#include "image/messages.h"
#include "image/target_size.h"
#include "support.h"

namespace {

// A scripted probe encoder: the output length is a function of the quality; every call is logged.
struct ScriptedEncoder {
    std::function<std::size_t(int)> length_of;
    int fail_at_call = 0;  // 1-based; 0 = never
    std::vector<int> calls;

    ProbeEncoder encoder() {
        return [this](std::uint8_t q) -> Result<Bytes> {
            calls.push_back(q);
            if (static_cast<int>(calls.size()) == fail_at_call) return fail_library("probe broke");
            return Bytes(length_of(q), q);  // every byte holds the quality, so the buffer names its probe
        };
    }
};

}  // namespace

TEST(TargetSizeSearch, ProbeSequencesAndResults) {
    struct Case {
        const char* name;
        std::function<std::size_t(int)> length_of;
        std::uint64_t budget;
        std::vector<int> probes;
        int quality;
        bool met;
    };
    const Case cases[] = {
        {"every probe fits", [](int q) { return std::size_t(q) * 10; }, 100000, {50, 73, 85, 91, 94, 95}, 95, true},
        {"no probe fits", [](int q) { return std::size_t(q) * 10 + 1000; }, 100, {50, 27, 16, 10, 7, 6, 5}, 5, false},
        {"fits up to 66", [](int q) { return std::size_t(q) * 10; }, 665, {50, 73, 62, 68, 65, 67, 66}, 66, true},
        {"length equal to the budget fits", [](int q) { return std::size_t(q) * 10; }, 660, {50, 73, 62, 68, 65, 67, 66}, 66, true},
        // Lengths that shrink as the quality rises: the longest fit is the earliest, lowest probe.
        {"longest fit wins, not highest quality", [](int q) { return std::size_t(200 - q); }, 1000, {50, 73, 85, 91, 94, 95}, 50, true},
        // Every length equal: the earlier probe stays both as best and as smallest.
        {"equal fitting lengths keep the earlier probe", [](int) { return std::size_t(7); }, 7, {50, 73, 85, 91, 94, 95}, 50, true},
        {"equal missing lengths keep the earlier probe", [](int) { return std::size_t(8); }, 7, {50, 27, 16, 10, 7, 6, 5}, 50, false},
        // Outputs that do not shrink with the quality: the shortest one seen is returned.
        {"shortest miss wins", [](int q) { return std::size_t(q == 16 ? 900 : 1000); }, 100, {50, 27, 16, 10, 7, 6, 5}, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEncoder script{c.length_of, 0, {}};
        const auto result = search_target_size(script.encoder(), c.budget);
        ASSERT_TRUE(result.has_value()) << user_message(result.error());
        EXPECT_EQ(script.calls, c.probes);
        EXPECT_EQ(result->quality, c.quality);
        EXPECT_EQ(result->target_met, c.met);
        EXPECT_EQ(result->bytes, Bytes(c.length_of(c.quality), static_cast<std::uint8_t>(c.quality)));
    }
}

TEST(TargetSizeSearch, EncoderFailureEndsTheSearchAtOnce) {
    ScriptedEncoder script{[](int q) { return std::size_t(q); }, 3, {}};
    const auto result = search_target_size(script.encoder(), 1000);
    ASSERT_FALSE(result.has_value());
    // The failure comes back unchanged.
    EXPECT_EQ(result.error(), (Error{ErrorKind::Library, "probe broke", 0}));
    EXPECT_EQ(user_message(result.error()), "处理失败：probe broke");
    EXPECT_EQ(script.calls, (std::vector<int>{50, 73, 85}));
}

TEST(TargetSizeSearch, RealSearchReturnsTheEncodedProbe) {
    const Rgba8Image image = test_support::gradient_image(48, 40);
    const auto low = encode_image(image, "jpeg", 5, false);
    const auto high = encode_image(image, "jpeg", 95, false);
    ASSERT_TRUE(low && high);
    const std::uint64_t budget = (low->size() + high->size()) / 2;

    const auto result = encode_to_target_size(image, "jpeg", budget);
    ASSERT_TRUE(result.has_value()) << user_message(result.error());
    EXPECT_TRUE(result->target_met);
    EXPECT_LE(result->bytes.size(), budget);
    EXPECT_GT(result->quality, 5);
    EXPECT_LT(result->quality, 95);
    EXPECT_EQ(result->bytes, *encode_image(image, "jpeg", result->quality, false));
    const auto next = encode_image(image, "jpeg", static_cast<std::uint8_t>(result->quality + 1), false);
    EXPECT_GT(next->size(), budget);

    // The search never encodes losslessly: a PNG search returns a palette PNG (colour type 3).
    const auto png = encode_to_target_size(image, "png", 1 << 20);
    ASSERT_TRUE(png.has_value()) << user_message(png.error());
    ASSERT_GT(png->bytes.size(), 25u);
    EXPECT_EQ(png->bytes[25], 3);
    EXPECT_EQ(png->quality, 95);
}

TEST(TargetSizeSearch, RealEncoderFailureIsPassedOn) {
    // WebP cannot hold a side above 16383 pixels.
    const auto result = encode_to_target_size(test_support::solid_image(16384, 1, 9, 9, 9, 255), "webp", 1 << 20);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), encode_image(test_support::solid_image(16384, 1, 9, 9, 9, 255), "webp", 50, false).error());
    EXPECT_EQ(user_message(result.error()), MSG_PROCESSING_FAILED);
}
