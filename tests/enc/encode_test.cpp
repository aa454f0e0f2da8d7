/*
 * Tests encode_image, which picks an encoder from a format text and a lossless flag. Each pair's
 * bytes are compared with a direct call to the encoder it should reach, and unknown texts must
 * give JPEG. Also checked: quality is clamped to 1..100 before any branch, the thread count
 * changes no output, and encoder errors pass through unchanged. The last test covers LossyEncodes:
 * prepared once per image and format, then encoded at several qualities from several threads, it
 * must match the plain lossy encode byte for byte.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "enc/avif.h"
#include "enc/encode.h"
#include "enc/jpeg.h"
#include "enc/png.h"
#include "enc/tiff.h"
#include "enc/webp.h"
#include "image/messages.h"
#include "support.h"

using test_support::gradient_image;

namespace {

// Gives trace text such as: format "png" lossless on.
std::string trace_of(const char* format, bool lossless) {
    return std::string("format \"") + format + "\" lossless " + (lossless ? "on" : "off");
}

}  // namespace

TEST(EncodeDispatch, EachFormatTextReachesItsEncoder) {
    const Rgba8Image image = gradient_image(24, 20, 200);
    struct Case {
        const char* format;
        bool lossless;
        std::function<Result<Bytes>()> direct;
    };
    // Lossy PNG is the indexed PNG with a thread count of 1, and JPEG has no lossless form, so
    // both flags give encode_jpeg.
    const Case cases[] = {
        {"png", false, [&] { return encode_indexed_png(image, 70, 1); }},
        {"png", true, [&] { return encode_rgba_png(image); }},
        {"webp", false, [&] { return encode_webp(image, 70, false); }},
        {"webp", true, [&] { return encode_webp(image, 70, true); }},
        {"avif", false, [&] { return encode_avif(image, 70, false); }},
        {"avif", true, [&] { return encode_avif(image, 70, true); }},
        {"tiff", true, [&] { return encode_lossless_tiff(image); }},
        {"tiff", false,
         [&]() -> Result<Bytes> {
             // Lossy TIFF is the JPEG at the same quality inside the container.
             const auto jpeg = encode_jpeg(image, 70);
             // A JPEG failure is returned as it is, before any TIFF wrapping.
             if (!jpeg) return std::unexpected(jpeg.error());
             return wrap_jpeg_in_tiff(*jpeg, image.width, image.height);
         }},
        {"jpeg", false, [&] { return encode_jpeg(image, 70); }},
        {"jpeg", true, [&] { return encode_jpeg(image, 70); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(trace_of(c.format, c.lossless));
        const auto expected = c.direct();
        ASSERT_TRUE(expected.has_value()) << user_message(expected.error());
        EXPECT_EQ(test_support::encoded_file(image, c.format, 70, c.lossless), *expected);
    }
}

TEST(EncodeDispatch, UnknownFormatTextsAreJpeg) {
    const Rgba8Image image = gradient_image(24, 20);
    const auto reference = encode_jpeg(image, 70);
    ASSERT_TRUE(reference.has_value());
    struct Case {
        const char* format;
        bool lossless;
    };
    // The comparison is exact: a different case, an alias or a stray space is no format of its own.
    const Case cases[] = {{"PNG", false}, {"jpg", true}, {"", false}, {"WebP", false},
                          {"tif", false}, {"png ", true}, {"AVIF", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(trace_of(c.format, c.lossless));
        EXPECT_EQ(test_support::encoded_file(image, c.format, 70, c.lossless), *reference);
    }
}

TEST(EncodeDispatch, QualityIsClampedBeforeEveryBranch) {
    const Rgba8Image image = gradient_image(24, 20);
    for (const char* format : {"jpeg", "webp", "png", "tiff", "avif"}) {
        SCOPED_TRACE(format);
        // 0 must give the bytes of 1, and 200 those of 100, for every format.
        EXPECT_EQ(encode_image(image, format, 0, false), encode_image(image, format, 1, false));
        EXPECT_EQ(encode_image(image, format, 200, false), encode_image(image, format, 100, false));
    }
    // Quality 0 quantises to the palette of quality 1: at most 32 colours.
    const auto chunks = test_support::strict_png_chunks(test_support::encoded_file(gradient_image(64, 48), "png", 0));
    const auto* plte = test_support::find_chunk(chunks, "PLTE");
    ASSERT_NE(plte, nullptr);
    // PLTE holds three bytes per entry, so 96 bytes means at most 32 colours.
    EXPECT_LE(plte->data.size(), 32u * 3);
}

TEST(EncodeDispatch, LosslessPngAndTiffIgnoreQuality) {
    const Rgba8Image image = test_support::alpha_levels_image(37, 21);
    for (const char* format : {"png", "tiff"}) {
        SCOPED_TRACE(format);
        const Bytes at_40 = test_support::encoded_file(image, format, 40, true);
        EXPECT_FALSE(at_40.empty());
        // Qualities 1, 40 and 95 must all give identical bytes.
        EXPECT_EQ(test_support::encoded_file(image, format, 95, true), at_40);
        EXPECT_EQ(test_support::encoded_file(image, format, 1, true), at_40);
    }
}

TEST(EncodeDispatch, JpegWidthLimitAppliesToLossyTiff) {
    // At 65501 pixels wide encode_jpeg fails, and lossy TIFF, built from that JPEG, must fail with
    // the very same error; one pixel narrower both succeed.
    Rgba8Image wide{65501, 1, Bytes(std::size_t{65501} * 4, 200)};
    const auto jpeg_failure = encode_jpeg(wide, 80);
    ASSERT_FALSE(jpeg_failure.has_value());
    for (const char* format : {"jpeg", "tiff"}) {
        SCOPED_TRACE(format);
        const auto failed = encode_image(wide, format, 80, false);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(user_message(failed.error()), MSG_PROCESSING_FAILED);
        EXPECT_EQ(failed.error(), jpeg_failure.error());  // handed on unchanged
    }
    wide.width = 65500;
    // The buffer shrinks with the width so it stays width x 4 bytes.
    wide.pixels.resize(std::size_t{65500} * 4);
    for (const char* format : {"jpeg", "tiff"}) {
        SCOPED_TRACE(format);
        EXPECT_TRUE(encode_image(wide, format, 80, false).has_value());
    }
}

TEST(EncodeDispatch, ThreadCountIsHandedToThePaletteQuantiserAndChangesNoOutput) {
    const Rgba8Image image = gradient_image(40, 30, 180);
    const auto quantised = encode_indexed_png(image, 60, 3);
    ASSERT_TRUE(quantised.has_value()) << user_message(quantised.error());
    // Equality with encode_indexed_png at 3 threads shows the count reaches the quantiser; the
    // loop below shows it changes no format's bytes.
    EXPECT_EQ(encode_image(image, "png", 60, false, 3), quantised);

    for (const char* format : {"png", "webp", "avif", "tiff", "jpeg"}) {
        for (bool lossless : {false, true}) {
            SCOPED_TRACE(trace_of(format, lossless));
            const Bytes one = test_support::encoded_file(image, format, 60, lossless);
            for (unsigned threads : {0u, 2u, 4u}) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                const auto many = encode_image(image, format, 60, lossless, threads);
                ASSERT_TRUE(many.has_value()) << user_message(many.error());
                EXPECT_EQ(*many, one);
            }
        }
    }
}

TEST(EncodeDispatch, LargePicturesGiveTheSameBytesOnOneAndEightThreads) {
    // Large enough for the quantiser's thread team and libaom's tiles to split the work.
    const Rgba8Image image = test_support::textured_image(1100, 600, true);
    for (const char* format : {"png", "webp", "avif", "jpeg", "tiff"}) {
        SCOPED_TRACE(format);
        const auto one = encode_image(image, format, 60, false, 1);
        ASSERT_TRUE(one.has_value()) << user_message(one.error());
        const auto eight = encode_image(image, format, 60, false, 8);
        ASSERT_TRUE(eight.has_value()) << user_message(eight.error());
        EXPECT_TRUE(*eight == *one) << eight->size() << " bytes against " << one->size();
    }
}

// Encodes made ready once give, at every quality and from several threads at once, the bytes of
// the plain lossy encode; an image the format refuses is refused when it is made ready, with the
// encoder's own error.
TEST(LossyEncodes, GiveThePlainEncodesBytesAtEveryQuality) {
    // Qualities 0 and 120 lie outside 1..100, so the prepared encode must clamp as encode_image
    // does.
    const Rgba8Image image = test_support::textured_image(300, 200, true);
    for (const char* format : {"png", "webp", "avif", "tiff", "jpeg"}) {
        SCOPED_TRACE(format);
        const auto encodes = LossyEncodes::prepare(image, format);
        ASSERT_TRUE(encodes.has_value()) << user_message(encodes.error());
        const std::uint8_t qualities[] = {0, 5, 50, 95, 120};
        // Each slot starts as a failure, so a thread that never stored its result shows up as a
        // failed encode.
        std::vector<Result<Bytes>> at_once(std::size(qualities), fail(ErrorKind::Failed));
        {
            // jthreads join when this block ends, so every result is written before the checks
            // read it; each thread writes only its own slot.
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < std::size(qualities); ++i)
                threads.emplace_back([&, i] { at_once[i] = encodes->encode(qualities[i], 2); });
        }
        for (std::size_t i = 0; i < std::size(qualities); ++i) {
            SCOPED_TRACE("quality " + std::to_string(qualities[i]));
            const auto plain = encode_image(image, format, qualities[i], false);
            ASSERT_TRUE(plain.has_value()) << user_message(plain.error());
            ASSERT_TRUE(at_once[i].has_value()) << user_message(at_once[i].error());
            EXPECT_TRUE(*at_once[i] == *plain) << at_once[i]->size() << " bytes against " << plain->size();
        }
    }

    // Preparing an AVIF one pixel past 32768 wide must fail with the same error as the plain
    // encode.
    const Rgba8Image too_wide{32769, 1, Bytes(std::size_t{32769} * 4, 90)};
    const auto refused = LossyEncodes::prepare(too_wide, "avif");
    ASSERT_FALSE(refused.has_value());
    const auto plain = encode_image(too_wide, "avif", 50, false);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(refused.error(), plain.error());
}
