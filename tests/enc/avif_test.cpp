/*
 * Tests the AVIF encoder in two ways. Its pure helpers, quality to quantizer and image size to
 * tiling, are checked against tables. Whole encodes are read back with libavif's own decoder to
 * check the pixel format, matrix coefficients, alpha plane and pixel error. The helpers at the top
 * decode to packed RGBA8 and measure either the worst error of one channel or the mean colour
 * error, and encode_and_decode chains encoding and decoding while reporting either failure through
 * gtest. Further tests check that output bytes do not depend on the thread count, that extra
 * threads are really started, and that libavif's failure text reaches the user message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <avif/avif.h>

#include "enc/avif.h"
#include "image/messages.h"
#include "support.h"

using test_support::alpha_levels_image;

namespace {

// What the tests read back from a decode: the image's size, chroma format, matrix and whether it
// had an alpha plane, plus the pixels converted to 8-bit RGBA with four bytes per pixel and no row
// padding.
struct DecodedAvif {
    std::uint32_t width = 0, height = 0;
    avifPixelFormat yuv_format = AVIF_PIXEL_FORMAT_NONE;
    avifMatrixCoefficients matrix = AVIF_MATRIX_COEFFICIENTS_UNSPECIFIED;
    bool has_alpha_plane = false;
    Bytes rgba;
};

// Decodes with libavif's decoder and converts to RGBA8; nothing when it refuses the bytes.
std::optional<DecodedAvif> decode_avif(const Bytes& bytes) {
    // Both libavif objects are owned by unique_ptr with their destroy functions as deleters, so
    // every early return frees them.
    const std::unique_ptr<avifDecoder, decltype(&avifDecoderDestroy)> decoder(avifDecoderCreate(), avifDecoderDestroy);
    const std::unique_ptr<avifImage, decltype(&avifImageDestroy)> image(avifImageCreateEmpty(), avifImageDestroy);
    if (avifDecoderReadMemory(decoder.get(), image.get(), bytes.data(), bytes.size()) != AVIF_RESULT_OK) {
        return std::nullopt;
    }
    // The RGBA buffer is sized before conversion because rgb.pixels points into it.
    // std::size_t{width} widens before the multiply: 32768 x 32768 x 4 would already overflow 32
    // bits.
    DecodedAvif out{image->width, image->height, image->yuvFormat, image->matrixCoefficients,
                    image->alphaPlane != nullptr, Bytes(std::size_t{image->width} * image->height * 4)};
    avifRGBImage rgb;
    // The defaults come from the decoded image; format, depth and rowBytes are then overridden so
    // the output is tightly packed 8-bit RGBA matching out.rgba.
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = out.rgba.data();
    rgb.rowBytes = image->width * 4;
    if (avifImageYUVToRGB(image.get(), &rgb) != AVIF_RESULT_OK) return std::nullopt;
    return out;
}

// The AVIF that the encoder made, decoded; a failure on either side fails the calling test.
std::optional<DecodedAvif> encode_and_decode(const Rgba8Image& image, std::uint8_t quality, bool lossless) {
    const auto avif = encode_avif(image, quality, lossless);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void; the failure is still recorded and nullopt is returned.
    EXPECT_TRUE(avif.has_value()) << user_message(avif.error());
    if (!avif) return std::nullopt;
    auto decoded = decode_avif(*avif);
    EXPECT_TRUE(decoded.has_value());
    return decoded;
}

// The largest difference of one channel (0..3) between two RGBA buffers of the same size.
int worst_channel_error(const Bytes& a, const Bytes& b, int channel) {
    // Starting at the channel index and stepping by four visits only that channel of each pixel;
    // the loop is bounded by a alone, so b must be at least as long. The bytes are promoted to int
    // before subtracting, so std::abs sees negative differences.
    int worst = 0;
    for (std::size_t i = static_cast<std::size_t>(channel); i < a.size(); i += 4)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Mean absolute error over R, G and B only; alpha bytes (index 3 of each pixel) are skipped, and
// the divisor is three samples per pixel, e.g. 64 x 48 gives 9216.
double mean_colour_error(const Bytes& a, const Bytes& b) {
    long sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 != 3) sum += std::abs(a[i] - b[i]);
    }
    return static_cast<double>(sum) / static_cast<double>(a.size() / 4 * 3);
}

}  // namespace

TEST(AvifEncoder, QuantizerFallsWithQualityRoundingHalvesAwayFromZero) {
    // Worked through the formula: 90 gives 10*63/100 = 6.3, so 6; 10 gives 56.7, so 57; 2 gives
    // 61.74, so 62; 1 and 0 give 62.37, so 62; 200 is treated as 100, so 0.
    struct Case {
        std::uint8_t quality;
        int quantizer;
    };
    // (100 - q) * 63 / 100 to the nearest integer; 50 gives 31.5, which rounds up. Out-of-range
    // qualities count as the nearest end of 1..100.
    const Case cases[] = {{100, 0}, {99, 1}, {90, 6}, {50, 32}, {10, 57}, {2, 62}, {1, 62}, {0, 62}, {200, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        EXPECT_EQ(avif_quantizer_for_quality(c.quality), c.quantizer);
    }
}

// In the table the first field follows the height and the second the width. A side below 1024
// always has 0. The two fields never sum past 3. At equal sides of 16384, the width gets the
// larger share.
TEST(AvifEncoder, TilingFollowsTheImageSizeAlone) {
    struct Case {
        std::uint32_t width, height;
        AvifTiling tiling;
    };
    // Tiles of at least 512 pixels a side, at most 8, the longer side split first.
    const Case cases[] = {
        {1, 1, {0, 0}},          {1023, 1023, {0, 0}},    {1024, 1023, {0, 1}},   {1023, 1024, {1, 0}},
        {1024, 1024, {1, 1}},    {1920, 1080, {1, 1}},    {4272, 2848, {1, 2}},   {2848, 4272, {2, 1}},
        {6000, 4000, {1, 2}},    {16384, 16384, {1, 2}},  {32768, 600, {0, 3}},   {600, 32768, {3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(avif_tiling(c.width, c.height), c.tiling);
    }
}

TEST(AvifEncoder, BytesAreTheSameAtEveryThreadCount) {
    struct Case {
        std::uint32_t width, height;  // one tile, two, four
        bool transparent;
        bool lossless;
    };
    // The sizes give one, two and four tiles by the tiling table. The transparent cases add the
    // alpha plane's own encode in both lossy and lossless modes.
    const Case cases[] = {
        {64, 48, false, false},
        {1100, 600, false, false},
        {1100, 1100, false, false},
        {1100, 600, true, false},  // the alpha plane has an encoder of its own
        {1100, 600, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.transparent ? " with alpha" : "") +
                     (c.lossless ? " lossless" : ""));
        const Rgba8Image image = test_support::textured_image(c.width, c.height, c.transparent);
        // The single-threaded encode is the reference. The counts 2, 3 and 8 include one that does
        // not divide the tile count and one above it.
        const auto one = encode_avif(image, 78, c.lossless, 1);
        ASSERT_TRUE(one.has_value()) << user_message(one.error());
        for (unsigned threads : {2u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const auto more = encode_avif(image, 78, c.lossless, threads);
            ASSERT_TRUE(more.has_value()) << user_message(more.error());
            // EXPECT_TRUE on == instead of EXPECT_EQ, so a mismatch prints only the two sizes
            // rather than both byte buffers.
            EXPECT_TRUE(*more == *one) << more->size() << " bytes against " << one->size();
        }
    }
}

// test_support counts started threads. At 1100 x 1100 there are four tiles, so four threads have
// work: asking for 4 must start at least three beyond the caller's.
TEST(AvifEncoder, ThreadsReachTheAv1Encoder) {
    const Rgba8Image image = test_support::textured_image(1100, 1100);
    const std::uint64_t before = test_support::threads_started();
    ASSERT_TRUE(encode_avif(image, 78, false, 1).has_value());
    EXPECT_EQ(test_support::threads_started(), before);  // one thread: the caller's
    ASSERT_TRUE(encode_avif(image, 78, false, 4).has_value());
    EXPECT_GE(test_support::threads_started(), before + 3);
}

TEST(AvifEncoder, LossyIsSubsampledAndShrinksWithQuality) {
    const Rgba8Image image = test_support::gradient_image(64, 48);
    const auto low = encode_avif(image, 10, false);
    const auto high = encode_avif(image, 90, false);
    ASSERT_TRUE(low.has_value()) << user_message(low.error());
    ASSERT_TRUE(high.has_value()) << user_message(high.error());
    // At quality 10 the file must be less than half the size of the one at quality 90.
    EXPECT_LT(low->size() * 2, high->size());

    for (const Bytes* bytes : {&*low, &*high}) {
        const auto decoded = decode_avif(*bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, 64u);
        EXPECT_EQ(decoded->height, 48u);
        EXPECT_EQ(decoded->yuv_format, AVIF_PIXEL_FORMAT_YUV420);
        EXPECT_EQ(decoded->matrix, AVIF_MATRIX_COEFFICIENTS_BT601);
        EXPECT_FALSE(decoded->has_alpha_plane);  // opaque input writes no alpha plane
        // With no alpha plane written, the decoded alpha must still equal the input's exactly.
        EXPECT_EQ(worst_channel_error(decoded->rgba, image.pixels, 3), 0);
    }
}

TEST(AvifEncoder, LossyErrorFallsWithQuality) {
    // Smooth ramps: 4:2:0 keeps them, so the error left is the quantiser's.
    const Rgba8Image image = test_support::make_image(64, 48, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        // Red and green stay within a byte over 64 x 48: 63*4 = 252 and 47*5 = 235.
        p[0] = static_cast<std::uint8_t>(x * 4);
        p[1] = static_cast<std::uint8_t>(y * 5);
        p[2] = static_cast<std::uint8_t>(x * 3 + y * 2);
        p[3] = 255;
    });
    // Starts high so the first quality always passes; each later quality must then beat the one
    // before, and quality 90 must end with a mean below 2.0.
    double previous = 1e9;
    for (std::uint8_t quality : {std::uint8_t{10}, std::uint8_t{50}, std::uint8_t{90}}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        const auto decoded = encode_and_decode(image, quality, false);
        ASSERT_TRUE(decoded.has_value());
        const double error = mean_colour_error(decoded->rgba, image.pixels);
        EXPECT_LT(error, previous);
        previous = error;
    }
    EXPECT_LT(previous, 2.0);
}

TEST(AvifEncoder, LosslessIgnoresQualityAndRoundTripsExactly) {
    const Rgba8Image image = alpha_levels_image(64, 48);
    const auto at_10 = encode_avif(image, 10, true);
    ASSERT_TRUE(at_10.has_value()) << user_message(at_10.error());
    // Comparing the whole Result shows quality changes nothing when lossless is set.
    EXPECT_EQ(encode_avif(image, 90, true), at_10);

    const auto decoded = decode_avif(*at_10);
    ASSERT_TRUE(decoded.has_value());
    // Lossless needs 4:4:4 with the identity matrix, so RGB is stored without a colour transform,
    // and the alpha plane must round-trip too.
    EXPECT_EQ(decoded->yuv_format, AVIF_PIXEL_FORMAT_YUV444);
    EXPECT_EQ(decoded->matrix, AVIF_MATRIX_COEFFICIENTS_IDENTITY);
    EXPECT_TRUE(decoded->has_alpha_plane);
    EXPECT_EQ(decoded->rgba, image.pixels);
}

TEST(AvifEncoder, LossyKeepsTransparencyAtTheSameQuality) {
    const Rgba8Image image = alpha_levels_image(64, 48);
    double previous_error = 1e9;
    for (std::uint8_t quality : {std::uint8_t{10}, std::uint8_t{90}}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        const auto decoded = encode_and_decode(image, quality, false);
        ASSERT_TRUE(decoded.has_value());
        ASSERT_TRUE(decoded->has_alpha_plane);
        long alpha_error = 0;
        int transparent = 0, kept_transparent = 0;
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
            alpha_error += std::abs(decoded->rgba[i] - image.pixels[i]);
            transparent += image.pixels[i] == 0;
            // A pixel transparent in the input still counts as transparent if the decoded alpha is
            // at most 8.
            kept_transparent += image.pixels[i] == 0 && decoded->rgba[i] <= 8;
        }
        // At least three quarters must stay transparent: 100 transparent pixels need 75 kept.
        EXPECT_GE(kept_transparent * 4, transparent * 3);
        // The alpha plane is quantised like the colour: coarser at the lower quality.
        const double mean_alpha_error = static_cast<double>(alpha_error) / (64 * 48);
        EXPECT_LT(mean_alpha_error, previous_error);
        EXPECT_LT(mean_alpha_error, 12.0);
        previous_error = mean_alpha_error;
    }
}

// A zero-width image fails in libavif, and the error must be of kind Library. Its detail must be
// exactly libavif's text for a reformat failure, and the user message must be
// friendly_error_message of that text with the detail prefix.
TEST(AvifEncoder, EncoderFailureCarriesTheLibraryTextIntoTheDetailForm) {
    // An image without pixels is refused by libavif's colour conversion.
    const Rgba8Image empty{0, 5, {}};
    const auto failed = encode_avif(empty, 50, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ErrorKind::Library);
    EXPECT_EQ(failed.error().detail, avifResultToString(AVIF_RESULT_REFORMAT_FAILED));
    const std::string message = user_message(failed.error());
    EXPECT_EQ(message, friendly_error_message(avifResultToString(AVIF_RESULT_REFORMAT_FAILED)));
    EXPECT_TRUE(message.starts_with(MSG_PROCESSING_FAILED_DETAIL_PREFIX)) << message;
}

TEST(AvifEncoder, RefusesImagesItsOwnDecoderWouldRefuse) {
    // libavif writes sides up to AV1's 65536, but its decoder stops at 32768: such files would not open.
    for (const auto& [width, height] : {std::pair{32769u, 1u}, std::pair{1u, 32769u}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        // Either side at 32769 must be refused before writing, with a detail that names the 32768
        // limit.
        const Rgba8Image image{width, height, Bytes(std::size_t{width} * height * 4, 90)};
        const auto failed = encode_avif(image, 50, false);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind, ErrorKind::Library);
        EXPECT_TRUE(user_message(failed.error()).starts_with(MSG_PROCESSING_FAILED_DETAIL_PREFIX));
        EXPECT_NE(failed.error().detail.find("32768"), std::string::npos) << failed.error().detail;
    }
    const Rgba8Image widest{32768, 1, Bytes(std::size_t{32768} * 4, 90)};
    const auto written = encode_avif(widest, 50, false);
    ASSERT_TRUE(written.has_value()) << user_message(written.error());
    // A raw decoder is used so only parsing is tested. EXPECT failures do not return, so the
    // destroy below is still reached; the ASSERT returns only when there is nothing to destroy.
    avifDecoder* decoder = avifDecoderCreate();
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(avifDecoderSetIOMemory(decoder, written->data(), written->size()), AVIF_RESULT_OK);
    EXPECT_EQ(avifDecoderParse(decoder), AVIF_RESULT_OK);
    avifDecoderDestroy(decoder);
}
