#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <zlib.h>

#include "dec/svg.h"
#include "image/messages.h"
#include "support.h"

namespace {

using test_support::TempDir;
using test_support::write_file;
using test_support::pixel_at;
using test_support::Rgba;
using test_support::rgba_text;

std::string svg(std::string_view attributes, std::string_view body = "") {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + std::string(attributes) + ">" + std::string(body) + "</svg>";
}

// Renders the document from a file and checks the pixel buffer's shape.
Rgba8Image render(const TempDir& dir, const std::string& document, std::uint32_t width, std::uint32_t height) {
    const auto path = dir / "image.svg";
    write_file(path, document);
    auto result = svg_decode(path, true);
    EXPECT_TRUE(result.has_value()) << (result ? "" : user_message(result.error()));
    if (!result || !result->pixels) return {};
    EXPECT_EQ(result->width, width);
    EXPECT_EQ(result->height, height);
    EXPECT_EQ(result->pixels->width, width);
    EXPECT_EQ(result->pixels->height, height);
    EXPECT_EQ(result->pixels->pixels.size(), std::size_t{width} * height * 4);
    return std::move(*result->pixels);
}

constexpr Rgba RED{255, 0, 0, 255};
constexpr Rgba CLEAR{0, 0, 0, 0};

TEST(SvgRasterSide, CeilingAtLeastOneSaturating) {
    struct Case {
        float units;
        std::uint32_t side;
    };
    const Case cases[] = {
        {10.2f, 11},
        {0.3f, 1},
        {1.0f, 1},
        {0.0f, 1},
        {-5.5f, 1},
        {16383.0f, 16383},
        {16383.01f, 16384},
        {4294967040.0f, 4294967040u},  // the largest float below 2^32
        {1e10f, 4294967295u},
        {std::numeric_limits<float>::infinity(), 4294967295u},
        {-std::numeric_limits<float>::infinity(), 1},
        {std::numeric_limits<float>::quiet_NaN(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        EXPECT_EQ(svg_raster_side(c.units), c.side);
    }
}

TEST(SvgDecode, RasterSizeFromTheDocument) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string document;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"fractional", svg("width=\"10.2\" height=\"0.3\""), 11, 1},
        {"no size, no viewBox", svg(""), 100, 100},
        {"viewBox only", svg("viewBox=\"0 0 30 20\""), 30, 20},
        {"percent of viewBox", svg("width=\"50%\" viewBox=\"0 0 40 10\""), 20, 10},
        {"physical units at 96 dpi", svg("width=\"25.4mm\" height=\"1in\""), 96, 96},
        {"points and picas", svg("width=\"12pt\" height=\"2pc\""), 16, 32},
        {"zero width", svg("width=\"0\" height=\"5\""), 1, 5},
        {"16383 square", svg("width=\"16383\" height=\"16383\""), 16383, 16383},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "doc.svg";
        write_file(path, c.document);
        const auto result = svg_decode(path, false);
        ASSERT_TRUE(result.has_value()) << user_message(result.error());
        EXPECT_EQ(result->width, c.width);
        EXPECT_EQ(result->height, c.height);
        EXPECT_FALSE(result->pixels.has_value());
    }
}

TEST(SvgDecode, FailuresAreWordedForTheUser) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view message;
    };
    const Case cases[] = {
        {"huge.svg", svg("width=\"20000\" height=\"20000\""), MSG_IMAGE_TOO_LARGE},
        {"just-over.svg", svg("width=\"16384\" height=\"16383\""), MSG_IMAGE_TOO_LARGE},
        {"garbage.svg", "this is not XML at all \x01\x02", MSG_UNREADABLE_IMAGE},
        {"not-svg.svg", "<html><body/></html>", MSG_UNREADABLE_IMAGE},
        {"unclosed.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\"", MSG_UNREADABLE_IMAGE},
        {"empty.svg", "", MSG_UNREADABLE_IMAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        for (bool render : {false, true}) {
            const auto result = svg_decode(dir / c.name, render);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(user_message(result.error()), c.message);
        }
    }
    const auto missing = svg_decode(dir / "missing.svg", true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(user_message(missing.error()), MSG_FILE_NOT_FOUND);
    const auto directory = svg_decode(dir.path(), false);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(user_message(directory.error()), io_error_message(EISDIR));
}

// Some documents make the library end its process when they are drawn. It runs in renderer
// processes of the program's own, so such a document fails alone and the next one is drawn as ever.
TEST(SvgDecode, DocumentThatEndsTheRendererFailsOnlyItself) {
    TempDir dir;
    write_file(dir / "ends.svg", svg("width=\"40\" height=\"30\"", "<text font-size=\"1e30\">x</text>"));
    const std::string good = svg("width=\"4\" height=\"3\"", "<rect width=\"2\" height=\"3\" fill=\"#ff0000\"/>");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto ended = svg_decode(dir / "ends.svg", true);
        ASSERT_FALSE(ended.has_value());
        EXPECT_EQ(user_message(ended.error()), MSG_UNREADABLE_IMAGE);
        const Rgba8Image image = render(dir, good, 4, 3);
        ASSERT_EQ(image.pixels.size(), 48u);
        EXPECT_EQ(pixel_at(image, 0, 0), RED);
        EXPECT_EQ(pixel_at(image, 3, 2), CLEAR);
    }
    // Its size is read without drawing it.
    const auto size = svg_decode(dir / "ends.svg", false);
    ASSERT_TRUE(size.has_value()) << user_message(size.error());
    EXPECT_EQ(size->width, 40u);
    EXPECT_EQ(size->height, 30u);
}

// A side of 0 gives a raster of one pixel, and the document is drawn into a viewport of one unit.
TEST(SvgDecode, ZeroSideIsDrawnOneUnitWide) {
    TempDir dir;
    const Rgba8Image image = render(dir, svg("height=\"0\"", "<circle r=\"10\" filter=\"url(#x)\"/>"), 100, 1);
    EXPECT_EQ(image.pixels.size(), 400u);
}

TEST(SvgDecode, RendersStraightRgbaOnTransparent) {
    TempDir dir;
    const Rgba8Image image =
        render(dir, svg("width=\"4\" height=\"3\"", "<rect x=\"1\" y=\"0\" width=\"2\" height=\"3\" fill=\"#ff0000\"/>"),
               4, 3);
    ASSERT_EQ(image.pixels.size(), 4u * 3u * 4u);
    for (std::uint32_t y = 0; y < 3; ++y) {
        SCOPED_TRACE(y);
        EXPECT_EQ(pixel_at(image, 0, y), CLEAR);
        EXPECT_EQ(pixel_at(image, 1, y), RED);
        EXPECT_EQ(pixel_at(image, 2, y), RED);
        EXPECT_EQ(pixel_at(image, 3, y), CLEAR);
    }
}

TEST(SvgDecode, HalfTransparentFillComesOutStraight) {
    TempDir dir;
    const Rgba8Image image = render(dir, svg("width=\"2\" height=\"2\"", "<rect width=\"2\" height=\"2\" fill=\"#ff8040\" "
                                                                          "fill-opacity=\"0.5\"/>"),
                                    2, 2);
    ASSERT_EQ(image.pixels.size(), 16u);
    const Rgba p = pixel_at(image, 1, 1);
    SCOPED_TRACE(rgba_text(p));
    EXPECT_NEAR(p[3], 128, 1);
    EXPECT_EQ(p[0], 255);  // premultiplied it would be about 128
    EXPECT_NEAR(p[1], 128, 2);
    EXPECT_NEAR(p[2], 64, 2);
}

TEST(SvgDecode, OneDocumentUnitIsOnePixelNothingScaledToTheRaster) {
    TempDir dir;
    // 2.5 x 2 units raster at 3 x 2: the third column is only half covered.
    const Rgba8Image partial =
        render(dir, svg("width=\"2.5\" height=\"2\"", "<rect width=\"100%\" height=\"100%\" fill=\"#000\"/>"), 3, 2);
    ASSERT_EQ(partial.pixels.size(), 24u);
    EXPECT_EQ(pixel_at(partial, 1, 1), (Rgba{0, 0, 0, 255}));
    EXPECT_NEAR(pixel_at(partial, 2, 1)[3], 128, 2);

    // A viewBox maps onto the document's own size.
    const Rgba8Image boxed =
        render(dir, svg("width=\"4\" height=\"4\" viewBox=\"0 0 2 2\"", "<rect width=\"1\" height=\"1\" fill=\"red\"/>"),
               4, 4);
    ASSERT_EQ(boxed.pixels.size(), 64u);
    EXPECT_EQ(pixel_at(boxed, 1, 1), RED);
    EXPECT_EQ(pixel_at(boxed, 2, 1), CLEAR);
    EXPECT_EQ(pixel_at(boxed, 1, 2), CLEAR);
}

TEST(SvgDecode, RastersBeyondOneCairoSurfaceRenderWhole) {
    TempDir dir;
    // A band from 30000 to the end of the long side crosses the largest cairo surface side (32767).
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "40000 x 2" : "2 x 40000");
        const std::string document =
            wide ? svg("width=\"40000\" height=\"2\"", "<rect x=\"30000\" width=\"10000\" height=\"2\" fill=\"red\"/>")
                 : svg("width=\"2\" height=\"40000\"", "<rect y=\"30000\" width=\"2\" height=\"10000\" fill=\"red\"/>");
        const Rgba8Image image = render(dir, document, wide ? 40000 : 2, wide ? 2 : 40000);
        if (image.pixels.empty()) continue;
        auto at = [&](std::uint32_t along, std::uint32_t across) {
            return wide ? pixel_at(image, along, across) : pixel_at(image, across, along);
        };
        for (std::uint32_t along : {30000u, 32766u, 32767u, 39999u}) {
            SCOPED_TRACE(along);
            EXPECT_EQ(at(along, 0), RED);
            EXPECT_EQ(at(along, 1), RED);
        }
        EXPECT_EQ(at(29999, 1), CLEAR);
        EXPECT_EQ(at(0, 0), CLEAR);
    }
}

TEST(SvgDecode, GzipCompressedDocumentParses) {
    TempDir dir;
    const std::string document =
        svg("width=\"4\" height=\"3\"", "<rect x=\"1\" y=\"0\" width=\"2\" height=\"3\" fill=\"#ff0000\"/>");
    const auto path = dir / "image.svgz.svg";
    gzFile out = gzopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(gzwrite(out, document.data(), static_cast<unsigned>(document.size())), static_cast<int>(document.size()));
    ASSERT_EQ(gzclose(out), Z_OK);
    ASSERT_EQ(static_cast<unsigned char>(test_support::read_file(path).at(0)), 0x1F);

    const auto result = svg_decode(path, true);
    ASSERT_TRUE(result.has_value()) << user_message(result.error());
    ASSERT_TRUE(result->pixels.has_value());
    EXPECT_EQ(result->width, 4u);
    EXPECT_EQ(result->height, 3u);
    EXPECT_EQ(pixel_at(*result->pixels, 0, 0), CLEAR);
    EXPECT_EQ(pixel_at(*result->pixels, 2, 2), RED);
}

const test_support::DecoderUnderTest SVG = test_support::path_decoder(svg_decode);

Bytes sweep_document() {
    const std::string document =
        svg("width=\"6\" height=\"5\" viewBox=\"0 0 12 10\"",
            "<rect x=\"2\" y=\"1\" width=\"8\" height=\"6\" fill=\"#ff8040\" fill-opacity=\"0.5\"/>"
            "<circle cx=\"6\" cy=\"6\" r=\"3\" fill=\"blue\"/>");
    return Bytes(document.begin(), document.end());
}

TEST(SvgDecode, CutDocumentsAreRefused) {
    test_support::expect_cut_files_refused(SVG, sweep_document(), "cut.svg");
}

TEST(SvgDecode, DamagedDocumentsRenderOrFailCleanly) {
    test_support::expect_damaged_files_decode_or_fail_cleanly(SVG, sweep_document(), "damaged.svg");
}

}  // namespace
