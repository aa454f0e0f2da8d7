#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <avif/avif.h>
#include <spng.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>

#include "enc/encode.h"
#include "enc/jpeg.h"
#include "image/messages.h"
#include "support.h"

namespace {

Rgba8Image make_image(std::uint32_t width, std::uint32_t height, auto&& pixel) {
    Rgba8Image image{width, height, {}};
    image.pixels.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) pixel(x, y, &image.pixels[(std::size_t{y} * width + x) * 4]);
    }
    return image;
}

// Many colours: smooth ramps with a little pseudo-random texture, fully opaque.
Rgba8Image photo_like(std::uint32_t width, std::uint32_t height) {
    unsigned seed = 12345;
    return make_image(width, height, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        seed = seed * 1103515245u + 12345u;
        const int noise = static_cast<int>((seed >> 16) % 24);
        p[0] = static_cast<std::uint8_t>(std::min(255u, x * 4 + static_cast<unsigned>(noise)));
        p[1] = static_cast<std::uint8_t>(std::min(255u, y * 5 + static_cast<unsigned>(noise / 2)));
        p[2] = static_cast<std::uint8_t>((x * y) % 256);
        p[3] = 255;
    });
}

// Two colours: opaque blue on the left, half-transparent red on the right.
Rgba8Image two_colours(std::uint32_t width, std::uint32_t height) {
    return make_image(width, height, [&](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
        const bool left = x < width / 2;
        p[0] = left ? 0 : 255;
        p[1] = 0;
        p[2] = left ? 255 : 0;
        p[3] = left ? 255 : 128;
    });
}

struct Chunk {
    std::string type;
    Bytes data;
};

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The chunks of a PNG stream, each with a checked CRC; empty when the stream is malformed.
std::vector<Chunk> png_chunks(const Bytes& png) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<Chunk> chunks;
    if (png.size() < 8 || !std::equal(signature, signature + 8, png.begin())) return {};
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::uint32_t length = be32(&png[at]);
        if (at + 12 + length > png.size()) return {};
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &png[at + 4], length + 4));
        if (crc != be32(&png[at + 8 + length])) return {};
        chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                          Bytes(png.begin() + at + 8, png.begin() + at + 8 + length)});
        at += 12 + length;
    }
    if (at != png.size()) return {};
    return chunks;
}

// Chunk types in order, consecutive IDATs counted once.
std::vector<std::string> chunk_layout(const std::vector<Chunk>& chunks) {
    std::vector<std::string> types;
    for (const Chunk& c : chunks) {
        if (c.type == "IDAT" && !types.empty() && types.back() == "IDAT") continue;
        types.push_back(c.type);
    }
    return types;
}

const Chunk* find_chunk(const std::vector<Chunk>& chunks, const std::string& type) {
    for (const Chunk& c : chunks) {
        if (c.type == type) return &c;
    }
    return nullptr;
}

// The inflated image data: height rows of one filter byte and row_bytes filtered bytes.
Bytes inflate_idat(const std::vector<Chunk>& chunks, std::size_t expected_size) {
    Bytes zdata;
    for (const Chunk& c : chunks) {
        if (c.type == "IDAT") zdata.insert(zdata.end(), c.data.begin(), c.data.end());
    }
    Bytes raw(expected_size + 1);
    uLongf raw_size = raw.size();
    if (uncompress(raw.data(), &raw_size, zdata.data(), zdata.size()) != Z_OK) return {};
    raw.resize(raw_size);
    return raw;
}

// Decodes any PNG to RGBA8 with libspng, tRNS applied.
Bytes decode_png_rgba(const Bytes& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    Bytes out;
    std::size_t size = 0;
    if (spng_set_png_buffer(ctx, png.data(), png.size()) == 0 &&
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
        out.resize(size);
        if (spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) out.clear();
    }
    spng_ctx_free(ctx);
    return out;
}

struct Ihdr {
    std::uint32_t width, height;
    int depth, colour_type, compression, filter, interlace;
};

Ihdr read_ihdr(const Chunk& c) {
    return {be32(&c.data[0]), be32(&c.data[4]), c.data[8], c.data[9], c.data[10], c.data[11], c.data[12]};
}

int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// The sum of |filtered byte as signed| of one RGBA row under filter type 1..4.
long filter_cost(const std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, int type) {
    long sum = 0;
    for (std::size_t i = 0; i < row_bytes; ++i) {
        const int a = i >= 4 ? row[i - 4] : 0;
        const int b = prior ? prior[i] : 0;
        const int c = prior && i >= 4 ? prior[i - 4] : 0;
        const int predictor = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : paeth(a, b, c);
        sum += std::abs(static_cast<int>(static_cast<std::int8_t>(static_cast<std::uint8_t>(row[i] - predictor))));
    }
    return sum;
}

// Colour ramps with an alpha that runs through every level, transparent pixels included.
Rgba8Image with_alpha(std::uint32_t width, std::uint32_t height) {
    return make_image(width, height, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x * 4);
        p[1] = static_cast<std::uint8_t>(y * 5);
        p[2] = static_cast<std::uint8_t>(x * 3 + y * 2);
        p[3] = static_cast<std::uint8_t>(x < 4 ? 0 : (x * 7 + y * 11) % 256);
    });
}

struct DecodedAvif {
    std::uint32_t width = 0, height = 0;
    avifPixelFormat yuv_format = AVIF_PIXEL_FORMAT_NONE;
    avifMatrixCoefficients matrix = AVIF_MATRIX_COEFFICIENTS_UNSPECIFIED;
    bool has_alpha_plane = false;
    Bytes rgba;
};

// Decodes with libavif's decoder and converts to RGBA8; nothing when it refuses the bytes.
std::optional<DecodedAvif> decode_avif(const Bytes& bytes) {
    const std::unique_ptr<avifDecoder, decltype(&avifDecoderDestroy)> decoder(avifDecoderCreate(), avifDecoderDestroy);
    const std::unique_ptr<avifImage, decltype(&avifImageDestroy)> image(avifImageCreateEmpty(), avifImageDestroy);
    if (avifDecoderReadMemory(decoder.get(), image.get(), bytes.data(), bytes.size()) != AVIF_RESULT_OK) {
        return std::nullopt;
    }
    DecodedAvif out{image->width, image->height, image->yuvFormat, image->matrixCoefficients,
                    image->alphaPlane != nullptr, Bytes(std::size_t{image->width} * image->height * 4)};
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = out.rgba.data();
    rgb.rowBytes = image->width * 4;
    if (avifImageYUVToRGB(image.get(), &rgb) != AVIF_RESULT_OK) return std::nullopt;
    return out;
}

// The largest difference of one channel (0..3) between two RGBA buffers of the same size.
int worst_channel_error(const Bytes& a, const Bytes& b, int channel) {
    int worst = 0;
    for (std::size_t i = static_cast<std::size_t>(channel); i < a.size(); i += 4) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

double mean_colour_error(const Bytes& a, const Bytes& b) {
    long sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 != 3) sum += std::abs(a[i] - b[i]);
    }
    return static_cast<double>(sum) / static_cast<double>(a.size() / 4 * 3);
}

}  // namespace

TEST(EncodeDispatch, UnknownFormatTextsAreJpeg) {
    const Rgba8Image image = photo_like(24, 20);
    const auto reference = encode_jpeg(image, 70);
    ASSERT_TRUE(reference.has_value());
    struct Case {
        const char* format;
        bool lossless;
    };
    const Case cases[] = {{"jpeg", false}, {"jpeg", true}, {"PNG", false}, {"jpg", true}, {"", false},
                          {"WebP", false}, {"tif", false}, {"png ", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("format \"") + c.format + "\" lossless " + (c.lossless ? "on" : "off"));
        const auto bytes = encode_image(image, c.format, 70, c.lossless);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(*bytes, *reference);
    }
}

TEST(EncodeDispatch, QualityIsClampedBeforeEveryBranch) {
    const Rgba8Image image = photo_like(24, 20);
    for (const char* format : {"jpeg", "webp", "png", "tiff", "avif"}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(encode_image(image, format, 0, false), encode_image(image, format, 1, false));
        EXPECT_EQ(encode_image(image, format, 200, false), encode_image(image, format, 100, false));
    }
    // Quality 0 quantises to the palette of quality 1: at most 32 colours.
    const auto png = encode_image(photo_like(64, 48), "png", 0, false);
    ASSERT_TRUE(png.has_value()) << png.error();
    const auto chunks = png_chunks(*png);
    const Chunk* plte = find_chunk(chunks, "PLTE");
    ASSERT_NE(plte, nullptr);
    EXPECT_LE(plte->data.size(), 32u * 3);
}

TEST(EncodeDispatch, LossyTiffIsTheJpegInTheContainer) {
    const Rgba8Image image = photo_like(17, 9);
    const auto jpeg = encode_jpeg(image, 95);
    ASSERT_TRUE(jpeg.has_value());
    const auto tiff = encode_image(image, "tiff", 95, false);
    ASSERT_TRUE(tiff.has_value()) << tiff.error();
    EXPECT_EQ(*tiff, wrap_jpeg_in_tiff(*jpeg, 17, 9));
}

TEST(EncodeDispatch, JpegWidthLimitAppliesToLossyTiff) {
    Rgba8Image wide{65501, 1, Bytes(std::size_t{65501} * 4, 200)};
    for (const char* format : {"jpeg", "tiff"}) {
        SCOPED_TRACE(format);
        const auto failed = encode_image(wide, format, 80, false);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), MSG_PROCESSING_FAILED);
    }
    wide.width = 65500;
    wide.pixels.resize(std::size_t{65500} * 4);
    for (const char* format : {"jpeg", "tiff"}) {
        SCOPED_TRACE(format);
        EXPECT_TRUE(encode_image(wide, format, 80, false).has_value());
    }
}

TEST(PalettePng, PaletteSizeFollowsQualityBands) {
    struct Case {
        std::uint8_t quality;
        unsigned colours;
    };
    const Case cases[] = {{100, 256}, {95, 256}, {94, 224}, {88, 224}, {87, 192}, {80, 192}, {79, 160},
                          {70, 160},  {69, 128}, {60, 128}, {59, 96},  {50, 96},  {49, 72},  {40, 72},
                          {39, 48},   {30, 48},  {29, 32},  {1, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        EXPECT_EQ(palette_colors_for_quality(c.quality), c.colours);
    }
}

TEST(PalettePng, OpaqueImageHasNoTrnsAndSubFilteredRows) {
    const Rgba8Image image = photo_like(61, 43);
    for (std::uint8_t quality : {std::uint8_t{39}, std::uint8_t{75}}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        const auto png = encode_image(image, "png", quality, false);
        ASSERT_TRUE(png.has_value()) << png.error();
        const auto chunks = png_chunks(*png);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunk_layout(chunks), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
        const Ihdr ihdr = read_ihdr(chunks[0]);
        EXPECT_EQ(ihdr.width, 61u);
        EXPECT_EQ(ihdr.height, 43u);
        EXPECT_EQ(ihdr.depth, 8);
        EXPECT_EQ(ihdr.colour_type, 3);
        EXPECT_EQ(ihdr.compression + ihdr.filter + ihdr.interlace, 0);
        const std::size_t entries = find_chunk(chunks, "PLTE")->data.size() / 3;
        EXPECT_LE(entries, palette_colors_for_quality(quality));
        EXPECT_GT(entries, 16u);  // the image has thousands of colours

        const Bytes raw = inflate_idat(chunks, std::size_t{43} * 62);
        ASSERT_EQ(raw.size(), std::size_t{43} * 62);
        for (std::size_t y = 0; y < 43; ++y) ASSERT_EQ(raw[y * 62], 1) << "row " << y;
        EXPECT_EQ(decode_png_rgba(*png).size(), image.pixels.size());
    }
}

TEST(PalettePng, TransparencyGoesIntoTrnsWithOneBytePerIndex) {
    const Rgba8Image image = two_colours(10, 3);
    const auto png = encode_image(image, "png", 80, false);
    ASSERT_TRUE(png.has_value()) << png.error();
    const auto chunks = png_chunks(*png);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunk_layout(chunks), (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
    const Ihdr ihdr = read_ihdr(chunks[0]);
    EXPECT_EQ(ihdr.depth, 8);
    EXPECT_EQ(ihdr.colour_type, 3);

    const Bytes& plte = find_chunk(chunks, "PLTE")->data;
    const Bytes& trns = find_chunk(chunks, "tRNS")->data;
    ASSERT_EQ(plte.size(), 6u);
    ASSERT_EQ(trns.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const bool red = plte[i * 3] == 255;
        EXPECT_EQ(trns[i], red ? 128 : 255) << "entry " << i;
    }

    const Bytes raw = inflate_idat(chunks, 3 * 11);
    ASSERT_EQ(raw.size(), 3u * 11);  // one byte per pixel, no bit packing
    EXPECT_EQ(decode_png_rgba(*png), image.pixels);
}

TEST(RgbaPng, ChunksAndAdaptiveRowFilters) {
    // Rows of different character so that different filters win.
    const Rgba8Image image = make_image(48, 40, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const unsigned band = y / 8;
        const unsigned v = band == 0 ? x * 5 : band == 1 ? y * 6 : band == 2 ? (x + y) * 3 : band == 3 ? (x * x + y) : (x ^ y) * 7;
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v * 3 + y);
        p[2] = static_cast<std::uint8_t>(255 - v);
        p[3] = static_cast<std::uint8_t>(x < 4 ? 0 : 200 + y);
    });
    const auto png = encode_image(image, "png", 10, true);
    ASSERT_TRUE(png.has_value()) << png.error();
    const auto chunks = png_chunks(*png);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunk_layout(chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    const Ihdr ihdr = read_ihdr(chunks[0]);
    EXPECT_EQ(ihdr.width, 48u);
    EXPECT_EQ(ihdr.height, 40u);
    EXPECT_EQ(ihdr.depth, 8);
    EXPECT_EQ(ihdr.colour_type, 6);
    EXPECT_EQ(ihdr.compression + ihdr.filter + ihdr.interlace, 0);

    const std::size_t row_bytes = 48 * 4;
    const Bytes raw = inflate_idat(chunks, 40 * (row_bytes + 1));
    ASSERT_EQ(raw.size(), 40 * (row_bytes + 1));
    std::set<int> used;
    for (std::size_t y = 0; y < 40; ++y) {
        SCOPED_TRACE("row " + std::to_string(y));
        const std::uint8_t* row = &image.pixels[y * row_bytes];
        const std::uint8_t* prior = y == 0 ? nullptr : row - row_bytes;
        const int chosen = raw[y * (row_bytes + 1)];
        ASSERT_GE(chosen, 1);
        ASSERT_LE(chosen, 4);
        long best = filter_cost(row, prior, row_bytes, 1);
        for (int type = 2; type <= 4; ++type) best = std::min(best, filter_cost(row, prior, row_bytes, type));
        EXPECT_EQ(filter_cost(row, prior, row_bytes, chosen), best) << "filter " << chosen;
        used.insert(chosen);
    }
    EXPECT_GE(used.size(), 2u);
    EXPECT_EQ(decode_png_rgba(*png), image.pixels);
}

TEST(WebpEncoder, LossyAndLosslessRoundTrip) {
    const Rgba8Image image = make_image(40, 30, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x * 6);
        p[1] = static_cast<std::uint8_t>(y * 8);
        p[2] = 90;
        p[3] = x < 10 ? 0 : x < 20 ? 128 : 255;
    });
    for (bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        const auto webp = encode_image(image, "webp", 80, lossless);
        ASSERT_TRUE(webp.has_value()) << webp.error();
        WebPBitstreamFeatures features;
        ASSERT_EQ(WebPGetFeatures(webp->data(), webp->size(), &features), VP8_STATUS_OK);
        EXPECT_EQ(features.width, 40);
        EXPECT_EQ(features.height, 30);
        EXPECT_TRUE(features.has_alpha);
        EXPECT_EQ(features.format, lossless ? 2 : 1);

        int width = 0, height = 0;
        std::uint8_t* decoded = WebPDecodeRGBA(webp->data(), webp->size(), &width, &height);
        ASSERT_NE(decoded, nullptr);
        int worst_alpha = 0, worst_colour = 0;
        for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
            worst_alpha = std::max(worst_alpha, std::abs(decoded[i + 3] - image.pixels[i + 3]));
            if (image.pixels[i + 3] == 255) {
                for (int c = 0; c < 3; ++c) worst_colour = std::max(worst_colour, std::abs(decoded[i + c] - image.pixels[i + c]));
            }
        }
        WebPFree(decoded);
        EXPECT_EQ(worst_alpha, 0);
        EXPECT_LE(worst_colour, lossless ? 0 : 24);
    }
}

TEST(WebpEncoder, SideAboveLibraryLimitFailsBothAttempts) {
    Rgba8Image image{16384, 10, Bytes(std::size_t{16384} * 10 * 4, 128)};
    for (bool lossless : {false, true}) {
        const auto failed = encode_image(image, "webp", 75, lossless);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), MSG_PROCESSING_FAILED);
    }
    image.width = 16383;
    image.pixels.resize(std::size_t{16383} * 10 * 4);
    const auto webp = encode_image(image, "webp", 75, false);
    ASSERT_TRUE(webp.has_value()) << webp.error();
    int width = 0, height = 0;
    ASSERT_TRUE(WebPGetInfo(webp->data(), webp->size(), &width, &height));
    EXPECT_EQ(width, 16383);
    EXPECT_EQ(height, 10);
}

TEST(AvifEncoder, QuantizerFollowsQuality) {
    struct Case {
        std::uint8_t quality;
        int quantizer;
    };
    // round((100 - q) * 63 / 100), halves away from zero.
    const Case cases[] = {{100, 0}, {99, 1}, {90, 6}, {50, 32}, {10, 57}, {2, 62}, {1, 62}, {0, 62}, {200, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        EXPECT_EQ(avif_quantizer_for_quality(c.quality), c.quantizer);
    }
}

TEST(AvifEncoder, LossyIsSubsampledAndShrinksWithQuality) {
    const Rgba8Image image = photo_like(64, 48);
    const auto low = encode_image(image, "avif", 10, false);
    const auto high = encode_image(image, "avif", 90, false);
    ASSERT_TRUE(low.has_value()) << low.error();
    ASSERT_TRUE(high.has_value()) << high.error();
    EXPECT_LT(low->size() * 2, high->size());

    for (const Bytes* bytes : {&*low, &*high}) {
        const auto decoded = decode_avif(*bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, 64u);
        EXPECT_EQ(decoded->height, 48u);
        EXPECT_EQ(decoded->yuv_format, AVIF_PIXEL_FORMAT_YUV420);
        EXPECT_EQ(decoded->matrix, AVIF_MATRIX_COEFFICIENTS_BT601);
        EXPECT_FALSE(decoded->has_alpha_plane);  // opaque input writes no alpha plane
        EXPECT_EQ(worst_channel_error(decoded->rgba, image.pixels, 3), 0);
    }
}

TEST(AvifEncoder, LossyErrorFallsWithQuality) {
    // Smooth ramps: 4:2:0 keeps them, so the error left is the quantiser's.
    const Rgba8Image image = make_image(64, 48, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x * 4);
        p[1] = static_cast<std::uint8_t>(y * 5);
        p[2] = static_cast<std::uint8_t>(x * 3 + y * 2);
        p[3] = 255;
    });
    double previous = 1e9;
    for (std::uint8_t quality : {std::uint8_t{10}, std::uint8_t{50}, std::uint8_t{90}}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        const auto avif = encode_image(image, "avif", quality, false);
        ASSERT_TRUE(avif.has_value()) << avif.error();
        const auto decoded = decode_avif(*avif);
        ASSERT_TRUE(decoded.has_value());
        const double error = mean_colour_error(decoded->rgba, image.pixels);
        EXPECT_LT(error, previous);
        previous = error;
    }
    EXPECT_LT(previous, 2.0);
}

TEST(AvifEncoder, LosslessIgnoresQualityAndRoundTripsExactly) {
    const Rgba8Image image = with_alpha(64, 48);
    const auto at_10 = encode_image(image, "avif", 10, true);
    const auto at_90 = encode_image(image, "avif", 90, true);
    ASSERT_TRUE(at_10.has_value()) << at_10.error();
    ASSERT_TRUE(at_90.has_value()) << at_90.error();
    EXPECT_EQ(*at_10, *at_90);

    const auto decoded = decode_avif(*at_10);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->yuv_format, AVIF_PIXEL_FORMAT_YUV444);
    EXPECT_EQ(decoded->matrix, AVIF_MATRIX_COEFFICIENTS_IDENTITY);
    EXPECT_TRUE(decoded->has_alpha_plane);
    EXPECT_EQ(decoded->rgba, image.pixels);
}

TEST(AvifEncoder, LossyKeepsTransparencyAtTheSameQuality) {
    const Rgba8Image image = with_alpha(64, 48);
    double previous_error = 1e9;
    for (std::uint8_t quality : {std::uint8_t{10}, std::uint8_t{90}}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        const auto avif = encode_image(image, "avif", quality, false);
        ASSERT_TRUE(avif.has_value()) << avif.error();
        const auto decoded = decode_avif(*avif);
        ASSERT_TRUE(decoded.has_value());
        ASSERT_TRUE(decoded->has_alpha_plane);
        long alpha_error = 0;
        int transparent = 0, kept_transparent = 0;
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
            alpha_error += std::abs(decoded->rgba[i] - image.pixels[i]);
            transparent += image.pixels[i] == 0;
            kept_transparent += image.pixels[i] == 0 && decoded->rgba[i] <= 8;
        }
        EXPECT_GE(kept_transparent * 4, transparent * 3);
        // The alpha plane is quantised like the colour: coarser at the lower quality.
        const double mean_alpha_error = static_cast<double>(alpha_error) / (64 * 48);
        EXPECT_LT(mean_alpha_error, previous_error);
        EXPECT_LT(mean_alpha_error, 12.0);
        previous_error = mean_alpha_error;
    }
}

TEST(AvifEncoder, EncoderFailureIsWordedAsDetail) {
    // AV1 frames are at most 65536 pixels wide.
    const Rgba8Image wide{65537, 1, Bytes(std::size_t{65537} * 4, 90)};
    const auto failed = encode_image(wide, "avif", 50, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), friendly_error_message(avifResultToString(AVIF_RESULT_ENCODE_COLOR_FAILED)));
    EXPECT_TRUE(failed.error().starts_with(MSG_PROCESSING_FAILED_DETAIL_PREFIX));
}

namespace {

struct TiffFree {
    void operator()(TIFF* p) const { TIFFClose(p); }
};

}  // namespace

TEST(LosslessTiff, TagsAndExactPixelsReadBack) {
    // Tall enough for several strips, so the directory has offsets patched after the data.
    const Rgba8Image image = with_alpha(37, 130);
    const Rgba8Image original = image;
    const auto tiff = encode_image(image, "tiff", 40, true);
    ASSERT_TRUE(tiff.has_value()) << tiff.error();
    EXPECT_EQ(image, original);  // the in-place predictor never touches the caller's pixels
    EXPECT_EQ(encode_image(image, "tiff", 95, true), tiff);

    const test_support::TempDir dir;
    const auto path = dir / "out.tiff";
    test_support::write_file(path, *tiff);
    const std::unique_ptr<TIFF, TiffFree> tif(TIFFOpen(path.c_str(), "r"));
    ASSERT_NE(tif, nullptr);
    std::uint32_t width = 0, height = 0, rows_per_strip = 0;
    std::uint16_t compression = 0, predictor = 0, samples = 0, bits = 0, photometric = 0, planar = 0;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_COMPRESSION, &compression));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_PREDICTOR, &predictor));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_PLANARCONFIG, &planar));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip));
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra));
    EXPECT_EQ(width, 37u);
    EXPECT_EQ(height, 130u);
    EXPECT_EQ(compression, 5);
    EXPECT_EQ(predictor, 2);
    EXPECT_EQ(samples, 4);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
    EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
    ASSERT_EQ(extra_count, 1);
    EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA);
    EXPECT_GT(TIFFNumberOfStrips(tif.get()), 1u);
    EXPECT_EQ(TIFFNumberOfDirectories(tif.get()), 1u);

    Bytes pixels(image.pixels.size());
    for (std::uint32_t y = 0; y < height; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif.get(), pixels.data() + std::size_t{y} * 37 * 4, y, 0), 1) << "row " << y;
    }
    EXPECT_EQ(pixels, image.pixels);
}

TEST(LosslessTiff, SmoothImageCompresses) {
    const Rgba8Image image = make_image(256, 64, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y * 4);
        p[2] = static_cast<std::uint8_t>(255 - x);
        p[3] = 255;
    });
    const auto tiff = encode_image(image, "tiff", 80, true);
    ASSERT_TRUE(tiff.has_value()) << tiff.error();
    EXPECT_LT(tiff->size(), image.pixels.size() / 8);
}

TEST(LosslessTiff, LibraryErrorBecomesTheMessageAndPrintsNothing) {
    const Rgba8Image empty_rows{0, 5, {}};
    testing::internal::CaptureStderr();
    const auto failed = encode_image(empty_rows, "tiff", 80, true);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with(MSG_PROCESSING_FAILED_DETAIL_PREFIX)) << failed.error();
    EXPECT_NE(failed.error().find("scanline size is zero"), std::string::npos) << failed.error();
    EXPECT_EQ(printed, "");
}
