#include <gtest/gtest.h>

#include <string_view>

#include "enc/encode.h"
#include "image/encode.h"
#include "image/messages.h"
#include "image/target_size.h"
#include "support.h"

using test_support::gradient_image;

TEST(EncodeOutput, WithoutABudgetEncodesAtTheRequestedQuality) {
    const Rgba8Image image = gradient_image(24, 16, 200);
    struct Case {
        std::string_view format;
        std::uint8_t quality;
        bool lossless;
    };
    const Case cases[] = {{"jpeg", 78, false}, {"png", 60, false}, {"png", 60, true},
                          {"webp", 80, true},  {"tiff", 50, false}, {"jpg", 40, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << int(c.quality) << (c.lossless ? " lossless" : ""));
        const auto result = encode_output(image, {c.format, c.quality, c.lossless, std::nullopt, 1});
        ASSERT_TRUE(result.has_value()) << user_message(result.error());
        EXPECT_EQ(result->bytes, test_support::encoded_file(image, c.format, c.quality, c.lossless));
        EXPECT_EQ(result->quality, c.quality);
        EXPECT_TRUE(result->target_met);
    }
}

TEST(EncodeOutput, WithABudgetSearchesTheQualityAndEncodesLossy) {
    const Rgba8Image image = gradient_image(48, 40);
    for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{1500}, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(budget);
        // Quality and lossless play no part once there is a budget.
        const auto result = encode_output(image, {"webp", 30, true, budget, 2});
        const auto search = encode_to_target_size(image, "webp", budget);
        ASSERT_TRUE(result.has_value()) << user_message(result.error());
        ASSERT_TRUE(search.has_value()) << user_message(search.error());
        EXPECT_EQ(result->bytes, search->bytes);
        EXPECT_EQ(result->quality, search->quality);
        EXPECT_EQ(result->target_met, search->target_met);
        EXPECT_EQ(result->target_met, result->bytes.size() <= budget);
    }
    // No output is one byte long: the smallest probe comes back with the budget missed.
    const auto missed = encode_output(image, {"jpeg", 78, false, 1, 1});
    ASSERT_TRUE(missed.has_value());
    EXPECT_FALSE(missed->target_met);
    EXPECT_EQ(missed->quality, 5);
}

TEST(EncodeOutput, TheEncodersFailureIsPassedOn) {
    // WebP cannot hold a side above 16383 pixels.
    const Rgba8Image wide = test_support::solid_image(16384, 1, 9, 9, 9, 255);
    for (const auto& budget : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{4096}}) {
        SCOPED_TRACE(budget ? "with a budget" : "without a budget");
        const auto result = encode_output(wide, {"webp", 78, false, budget, 1});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(user_message(result.error()), MSG_PROCESSING_FAILED);
    }
}
