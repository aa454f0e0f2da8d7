#include <gtest/gtest.h>

#include <string_view>

#include "enc/encode.h"
#include "image/encode.h"
#include "image/load.h"
#include "image/metadata.h"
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

// With a budget, every probe is measured with the metadata it will carry: the written file meets
// the budget whenever the pixels can, and the budget counts as missed when even the smallest
// output and its metadata do not fit.
TEST(EncodeOutput, TheBudgetCountsTheMetadataTheOutputCarries) {
    const Rgba8Image image = gradient_image(200, 150);
    SourceMetadata metadata;
    metadata.exif = test_support::exif_block(false, {test_support::orientation_entry(false, 1)});
    metadata.exif->resize(14000, 0);  // a camera's block with its thumbnail
    metadata.icc = test_support::icc_profile();
    const std::size_t carried = metadata.exif->size() + metadata.icc->size();
    for (const std::string_view format : {"jpeg", "webp"}) {
        SCOPED_TRACE(format);
        const auto bare = encode_output(image, {format, 78, false, std::nullopt, 1});
        ASSERT_TRUE(bare.has_value()) << user_message(bare.error());
        // A budget that the pixels alone fit even at this quality, but not with the metadata beside them.
        const std::uint64_t budget = carried + bare->bytes.size() / 2;
        EncodeRequest request{format, 78, false, budget, 1, &metadata};
        const auto fitted = encode_output(image, request);
        ASSERT_TRUE(fitted.has_value()) << user_message(fitted.error());
        EXPECT_TRUE(fitted->target_met);
        EXPECT_LE(fitted->bytes.size(), budget);
        EXPECT_GT(fitted->bytes.size(), carried);  // the metadata is in
        // A budget below the metadata alone is missed, with the smallest output and its metadata.
        request.budget = carried / 2;
        const auto missed = encode_output(image, request);
        ASSERT_TRUE(missed.has_value()) << user_message(missed.error());
        EXPECT_FALSE(missed->target_met);
        EXPECT_GT(missed->bytes.size(), carried);
    }
}

// Straight alpha stored in a TIFF comes through untouched: a lossless PNG of it holds the very
// same pixels, the colour of nearly transparent ones included.
TEST(EncodeOutput, ATiffWithStraightAlphaRoundTripsExactlyThroughALosslessPng) {
    test_support::TempDir dir;
    const Rgba8Image image = test_support::make_image(33, 17, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = 200;
        p[1] = static_cast<std::uint8_t>(100 + x);
        p[2] = static_cast<std::uint8_t>(50 + y);
        p[3] = static_cast<std::uint8_t>((x * 8 + y) % 256);
    });
    test_support::write_file(dir / "straight.tif", test_support::encoded_file(image, "tiff", 90, true));
    const auto loaded = load_image(dir / "straight.tif");
    ASSERT_TRUE(loaded.has_value()) << user_message(loaded.error());
    const auto png = encode_output(loaded->image, {"png", 78, true, std::nullopt, 1});
    ASSERT_TRUE(png.has_value()) << user_message(png.error());
    test_support::write_file(dir / "back.png", png->bytes);
    const auto back = load_image(dir / "back.png");
    ASSERT_TRUE(back.has_value()) << user_message(back.error());
    EXPECT_EQ(back->image.pixels, image.pixels);
}
