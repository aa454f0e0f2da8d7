/*
 * Tests encode_webp by inspecting and decoding its output with libwebp. It checks dimensions,
 * alpha and format in both modes, per-pixel error bounds, and how quality affects size. It also
 * checks the side-length limit, that the output bytes do not depend on the thread count, and that
 * a second thread is actually started for alpha.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <webp/decode.h>

#include "enc/webp.h"
#include "image/messages.h"
#include "support.h"

TEST(WebpEncoder, LossyAndLosslessRoundTrip) {
    const Rgba8Image image = test_support::make_image(40, 30, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x * 6);
        p[1] = static_cast<std::uint8_t>(y * 8);
        p[2] = 90;
        // Three alpha bands, 0, 128 and 255, so fully transparent, partly transparent and opaque
        // pixels are all present.
        p[3] = x < 10 ? 0 : x < 20 ? 128 : 255;
    });
    for (bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        const auto webp = encode_webp(image, 80, lossless);
        ASSERT_TRUE(webp.has_value()) << user_message(webp.error());
        WebPBitstreamFeatures features;
        ASSERT_EQ(WebPGetFeatures(webp->data(), webp->size(), &features), VP8_STATUS_OK);
        EXPECT_EQ(features.width, 40);
        EXPECT_EQ(features.height, 30);
        EXPECT_TRUE(features.has_alpha);
        // libwebp reports format 1 for lossy streams and 2 for lossless ones.
        EXPECT_EQ(features.format, lossless ? 2 : 1);

        int width = 0, height = 0;
        std::uint8_t* decoded = WebPDecodeRGBA(webp->data(), webp->size(), &width, &height);
        ASSERT_NE(decoded, nullptr);
        int worst_alpha = 0, worst_colour = 0;
        for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
            // Alpha must match exactly even in lossy mode.
            worst_alpha = std::max(worst_alpha, std::abs(decoded[i + 3] - image.pixels[i + 3]));
            // Colour is compared only on opaque pixels, since colour under transparent or partly
            // transparent pixels may be changed by the encoder.
            if (image.pixels[i + 3] == 255) {
                for (int c = 0; c < 3; ++c)
                    worst_colour = std::max(worst_colour, std::abs(decoded[i + c] - image.pixels[i + c]));
            }
        }
        // WebPDecodeRGBA allocates the buffer, so it is released with WebPFree before the EXPECTs,
        // which never return early.
        WebPFree(decoded);
        EXPECT_EQ(worst_alpha, 0);
        EXPECT_LE(worst_colour, lossless ? 0 : 24);
    }
}

TEST(WebpEncoder, LossyShrinksWithQualityAndLosslessIgnoresIt) {
    const Rgba8Image image = test_support::gradient_image(64, 48);
    const auto low = encode_webp(image, 10, false);
    const auto high = encode_webp(image, 90, false);
    ASSERT_TRUE(low.has_value()) << user_message(low.error());
    ASSERT_TRUE(high.has_value()) << user_message(high.error());
    EXPECT_LT(low->size(), high->size());

    const auto lossless_low = encode_webp(image, 10, true);
    ASSERT_TRUE(lossless_low.has_value()) << user_message(lossless_low.error());
    // Lossless output at quality 10 and at quality 90 must be byte-identical.
    EXPECT_EQ(encode_webp(image, 90, true), lossless_low);
}

TEST(WebpEncoder, SideAboveLibraryLimitFailsBothAttempts) {
    // 16384 is one past libwebp's largest side of 16383. Both modes must fail with the plain
    // message, carrying no library detail.
    Rgba8Image image{16384, 10, Bytes(std::size_t{16384} * 10 * 4, 128)};
    for (bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        const auto failed = encode_webp(image, 75, lossless);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind, ErrorKind::Failed);
        EXPECT_EQ(user_message(failed.error()), MSG_PROCESSING_FAILED);
    }
    // Shrinking to 16383 and resizing the buffer to match shows that the limit sits exactly at
    // that width.
    image.width = 16383;
    image.pixels.resize(std::size_t{16383} * 10 * 4);
    const auto webp = encode_webp(image, 75, false);
    ASSERT_TRUE(webp.has_value()) << user_message(webp.error());
    int width = 0, height = 0;
    ASSERT_TRUE(WebPGetInfo(webp->data(), webp->size(), &width, &height));
    EXPECT_EQ(width, 16383);
    EXPECT_EQ(height, 10);
}

TEST(WebpEncoder, BytesAreTheSameAtEveryThreadCount) {
    struct Case {
        bool transparent;
        bool lossless;
    };
    // Opaque lossy, transparent lossy and transparent lossless; each is compared with its
    // single-thread bytes.
    for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.lossless ? "lossless" : "lossy") + (c.transparent ? " with alpha" : ""));
        const Rgba8Image image = test_support::textured_image(320, 240, c.transparent);
        const auto one = encode_webp(image, 78, c.lossless, 1);
        ASSERT_TRUE(one.has_value()) << user_message(one.error());
        for (unsigned threads : {2u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_EQ(encode_webp(image, 78, c.lossless, threads), one);
        }
    }
}

TEST(WebpEncoder, ASecondThreadCompressesTheAlphaPlaneBesideTheColour) {
    const Rgba8Image image = test_support::textured_image(320, 240, true);
    // threads_started counts started threads: one thread must start none, and two must start at
    // least one more.
    const std::uint64_t before = test_support::threads_started();
    ASSERT_TRUE(encode_webp(image, 78, false, 1).has_value());
    EXPECT_EQ(test_support::threads_started(), before);
    ASSERT_TRUE(encode_webp(image, 78, false, 2).has_value());
    EXPECT_GT(test_support::threads_started(), before);
}
