#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <malloc.h>

#include <spng.h>
#include <zlib.h>

#include "enc/png.h"
#include "image/messages.h"
#include "support.h"

using test_support::find_chunk;
using test_support::ReadChunk;
using test_support::strict_png_chunks;

namespace {

// Two colours: opaque blue on the left, half-transparent red on the right.
Rgba8Image two_colours(std::uint32_t width, std::uint32_t height) {
    return test_support::make_image(width, height, [&](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
        const bool left = x < width / 2;
        p[0] = left ? 0 : 255;
        p[1] = 0;
        p[2] = left ? 255 : 0;
        p[3] = left ? 255 : 128;
    });
}

// The chunks of a PNG that the encoder made; a failure fails the calling test with its message.
std::vector<ReadChunk> chunks_of(const Result<Bytes>& png) {
    EXPECT_TRUE(png.has_value()) << user_message(png.error());
    return png ? strict_png_chunks(*png) : std::vector<ReadChunk>{};
}

// Chunk types in order, consecutive IDATs counted once.
std::vector<std::string> chunk_layout(const std::vector<ReadChunk>& chunks) {
    std::vector<std::string> types;
    for (const ReadChunk& c : chunks) {
        if (c.type == "IDAT" && !types.empty() && types.back() == "IDAT") continue;
        types.push_back(c.type);
    }
    return types;
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Checks the header: this size and colour type, bit depth 8, and compression, filter method and
// interlacing all 0.
void expect_ihdr(const ReadChunk& chunk, std::uint32_t width, std::uint32_t height, int colour_type) {
    ASSERT_EQ(chunk.type, "IHDR");
    ASSERT_EQ(chunk.data.size(), 13u);
    EXPECT_EQ(be32(&chunk.data[0]), width);
    EXPECT_EQ(be32(&chunk.data[4]), height);
    EXPECT_EQ(chunk.data[8], 8);
    EXPECT_EQ(chunk.data[9], colour_type);
    EXPECT_EQ(chunk.data[10], 0);
    EXPECT_EQ(chunk.data[11], 0);
    EXPECT_EQ(chunk.data[12], 0);
}

// The inflated image data: height rows of one filter byte and the filtered row bytes.
Bytes inflate_idat(const std::vector<ReadChunk>& chunks, std::size_t expected_size) {
    Bytes zdata;
    for (const ReadChunk& c : chunks) {
        if (c.type == "IDAT") zdata.insert(zdata.end(), c.data.begin(), c.data.end());
    }
    Bytes raw(expected_size + 1);
    uLongf raw_size = raw.size();
    if (uncompress(raw.data(), &raw_size, zdata.data(), zdata.size()) != Z_OK) return {};
    raw.resize(raw_size);
    return raw;
}

// Decodes any PNG to RGBA8 with libspng, tRNS applied; empty when it refuses the bytes.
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

}  // namespace

TEST(PalettePng, PaletteLimitChangesAtEachBandEdge) {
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

TEST(PalettePng, PaletteFillsTheLimitOfItsQualityAndNoMore) {
    // Random colours: far more than any palette holds, so the quantiser uses (nearly) every entry it may.
    const Rgba8Image image = test_support::noise_image(64, 64);
    struct Case {
        std::uint8_t quality;
        unsigned at_most;
        unsigned more_than;  // the limit of the band below
    };
    const Case cases[] = {{100, 256, 224}, {94, 224, 192}, {87, 192, 160}, {79, 160, 128}, {69, 128, 96},
                          {59, 96, 72},    {49, 72, 48},   {39, 48, 32},   {1, 32, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        const auto chunks = chunks_of(encode_indexed_png(image, c.quality, 1));
        const ReadChunk* plte = find_chunk(chunks, "PLTE");
        ASSERT_NE(plte, nullptr);
        const std::size_t entries = plte->data.size() / 3;
        EXPECT_LE(entries, c.at_most);
        EXPECT_GT(entries, c.more_than);
    }
}

TEST(PalettePng, OpaqueImageHasNoTrnsAndSubFilteredRows) {
    const Rgba8Image image = test_support::gradient_image(61, 43);
    for (std::uint8_t quality : {std::uint8_t{39}, std::uint8_t{75}}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        const auto png = encode_indexed_png(image, quality, 1);
        const auto chunks = chunks_of(png);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunk_layout(chunks), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
        expect_ihdr(chunks[0], 61, 43, 3);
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
    const auto png = encode_indexed_png(image, 80, 1);
    const auto chunks = chunks_of(png);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunk_layout(chunks), (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
    expect_ihdr(chunks[0], 10, 3, 3);

    const Bytes& plte = find_chunk(chunks, "PLTE")->data;
    const Bytes& trns = find_chunk(chunks, "tRNS")->data;
    ASSERT_EQ(plte.size(), 6u);
    ASSERT_EQ(trns.size(), 2u);  // every entry, the opaque one included
    for (std::size_t i = 0; i < 2; ++i) {
        const bool red = plte[i * 3] == 255;
        EXPECT_EQ(trns[i], red ? 128 : 255) << "entry " << i;
    }

    const Bytes raw = inflate_idat(chunks, 3 * 11);
    ASSERT_EQ(raw.size(), 3u * 11);  // one byte per pixel, no bit packing
    EXPECT_EQ(decode_png_rgba(*png), image.pixels);
}

TEST(PalettePng, QuantiserThreadsChangeNoByte) {
    const Rgba8Image image = test_support::gradient_image(80, 60, 230);
    const auto one = encode_indexed_png(image, 70, 1);
    ASSERT_TRUE(one.has_value()) << user_message(one.error());
    for (unsigned threads : {0u, 2u, 4u, 8u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        EXPECT_EQ(encode_indexed_png(image, 70, threads), one);
    }
}

TEST(RgbaPng, ChunksAndAdaptiveRowFilters) {
    // Rows of different character so that different filters win.
    const Rgba8Image image = test_support::make_image(48, 40, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const unsigned band = y / 8;
        const unsigned v = band == 0   ? x * 5
                           : band == 1 ? y * 6
                           : band == 2 ? (x + y) * 3
                           : band == 3 ? (x * x + y)
                                       : (x ^ y) * 7;
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v * 3 + y);
        p[2] = static_cast<std::uint8_t>(255 - v);
        p[3] = static_cast<std::uint8_t>(x < 4 ? 0 : 200 + y);
    });
    const auto png = encode_rgba_png(image);
    const auto chunks = chunks_of(png);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunk_layout(chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    expect_ihdr(chunks[0], 48, 40, 6);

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

TEST(RgbaPng, OnePixelImageIsHeaderDataAndEnd) {
    const Rgba8Image image = test_support::solid_image(1, 1, 10, 20, 30, 40);
    const auto png = encode_rgba_png(image);
    const auto chunks = chunks_of(png);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunk_layout(chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    expect_ihdr(chunks[0], 1, 1, 6);
    EXPECT_EQ(decode_png_rgba(*png), image.pixels);
}

namespace {

// Four colours in a pattern that changes along both rows and columns; in the translucent variant
// the first colour (the one at the top left) is half transparent. Any palette of four or more
// entries holds the image exactly.
Rgba8Image four_colours(std::uint32_t width, std::uint32_t height, bool translucent) {
    constexpr std::uint8_t COLOURS[4][4] = {{200, 30, 30, 255}, {30, 200, 30, 255}, {30, 30, 200, 255}, {240, 240, 20, 255}};
    return test_support::make_image(width, height, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const unsigned colour = (x + 2 * y + x / 3) % 4;
        std::copy_n(COLOURS[colour], 4, p);
        if (translucent && colour == 0) p[3] = 128;
    });
}

// The filter type the adaptive rule gives a row: the smallest sum among Sub, Up, Average and
// Paeth, the earliest of them on a tie.
int adaptive_filter_of(const std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes) {
    int chosen = 1;
    long best = filter_cost(row, prior, row_bytes, 1);
    for (int type = 2; type <= 4; ++type) {
        const long cost = filter_cost(row, prior, row_bytes, type);
        if (cost < best) {
            best = cost;
            chosen = type;
        }
    }
    return chosen;
}

int append_to(spng_ctx*, void* user, void* data, std::size_t length) {
    auto* out = static_cast<Bytes*>(user);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length);
    return 0;
}

// The image data (filter bytes and filtered rows, inflated) of the RGBA PNG that libspng's own
// encoder makes with its adaptive choice among Sub, Up, Average and Paeth.
Bytes libspng_rgba_image_data(const Rgba8Image& image) {
    Bytes png;
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    const int choice = SPNG_FILTER_CHOICE_SUB | SPNG_FILTER_CHOICE_UP | SPNG_FILTER_CHOICE_AVG | SPNG_FILTER_CHOICE_PAETH;
    int err = spng_set_png_stream(ctx, append_to, &png);
    if (err == 0) err = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
    if (err == 0) err = spng_set_option(ctx, SPNG_FILTER_CHOICE, choice);
    if (err == 0) err = spng_set_ihdr(ctx, &ihdr);
    if (err == 0) err = spng_encode_image(ctx, image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    if (err != 0) return {};
    return inflate_idat(test_support::read_png_chunks(png), image.pixels.size() + image.height);
}

// Rows of different character so that each filter type wins somewhere, with ties among them.
Rgba8Image mixed_rows(std::uint32_t width, std::uint32_t height) {
    return test_support::make_image(width, height, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const unsigned band = y % 6;
        const unsigned v = band == 0   ? x * 5
                           : band == 1 ? y * 6
                           : band == 2 ? (x + y) * 3
                           : band == 3 ? (x * x + y)
                           : band == 4 ? 77
                                       : (x ^ y) * 7;
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v * 3 + y);
        p[2] = static_cast<std::uint8_t>(255 - v);
        p[3] = static_cast<std::uint8_t>(x < 4 ? 0 : 200 + y);
    });
}

}  // namespace

TEST(PngWriter, EveryShapeGivesAWholeStreamWithTheRowFiltersOfItsKind) {
    struct Shape {
        std::uint32_t width, height;
    };
    const Shape shapes[] = {{1, 1}, {1, 37}, {37, 1}, {16385, 3}, {61, 43}};
    for (const Shape& shape : shapes) {
        for (const bool indexed : {true, false}) {
            for (const bool translucent : {false, true}) {
                SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                             (indexed ? " indexed" : " RGBA") + (translucent ? " translucent" : " opaque"));
                const Rgba8Image image = indexed ? four_colours(shape.width, shape.height, translucent)
                                                 : mixed_rows(shape.width, shape.height);
                const auto png = indexed ? encode_indexed_png(image, 78, 1) : encode_rgba_png(image);
                // Every CRC right and nothing after IEND, read with the tests' own reader.
                const auto chunks = chunks_of(png);
                ASSERT_FALSE(chunks.empty());
                using Layout = std::vector<std::string>;
                const Layout layout = !indexed     ? Layout{"IHDR", "IDAT", "IEND"}
                                      : translucent ? Layout{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}
                                                    : Layout{"IHDR", "PLTE", "IDAT", "IEND"};
                EXPECT_EQ(chunk_layout(chunks), layout);
                expect_ihdr(chunks[0], shape.width, shape.height, indexed ? 3 : 6);

                const std::size_t row_bytes = std::size_t{shape.width} * (indexed ? 1 : 4);
                const Bytes raw = inflate_idat(chunks, shape.height * (row_bytes + 1));
                ASSERT_EQ(raw.size(), shape.height * (row_bytes + 1));
                for (std::size_t y = 0; y < shape.height; ++y) {
                    const std::uint8_t* row = &image.pixels[y * row_bytes];
                    const int expected = indexed ? 1 : adaptive_filter_of(row, y == 0 ? nullptr : row - row_bytes, row_bytes);
                    ASSERT_EQ(raw[y * (row_bytes + 1)], expected) << "row " << y;
                }
                EXPECT_EQ(decode_png_rgba(*png), image.pixels);
                if (!indexed) break;  // the RGBA image has alpha of its own
            }
        }
    }
}

TEST(RgbaPng, ImageDataIsByteForByteThatOfLibspngsAdaptiveFilters) {
    // The data before compression is what the files written before had, whatever the deflater.
    // Rows of 2^24 bytes or more (4,194,304 pixels) are unfiltered, as libspng leaves them.
    const auto wide = [](std::uint32_t width) {
        Rgba8Image image{width, 1, Bytes(std::size_t{width} * 4)};
        for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = (i / 4) % 2 ? 128 : 0;
        return image;
    };
    struct Case {
        const char* name;
        Rgba8Image image;
        int first_filter;  // -1: any
    };
    const Case cases[] = {
        {"noise", test_support::noise_image(40, 30, 200), -1},
        {"gradient", test_support::gradient_image(64, 48), -1},
        {"alpha levels", test_support::alpha_levels_image(70, 20), -1},
        {"mixed rows", mixed_rows(48, 40), -1},
        {"one colour, every sum tied", test_support::solid_image(9, 7, 1, 2, 3, 4), -1},
        {"16385 wide", mixed_rows(16385, 4), -1},
        {"rows just short of 2^24 bytes", wide(4'194'303), 2},
        {"rows of 2^24 bytes", wide(4'194'304), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto png = encode_rgba_png(c.image);
        const auto chunks = chunks_of(png);
        ASSERT_FALSE(chunks.empty());
        const Bytes ours = inflate_idat(chunks, c.image.pixels.size() + c.image.height);
        const Bytes theirs = libspng_rgba_image_data(c.image);
        ASSERT_FALSE(theirs.empty());
        EXPECT_TRUE(ours == theirs);  // not EXPECT_EQ: a mismatch would print megabytes
        if (c.first_filter >= 0) {
            EXPECT_EQ(ours[0], c.first_filter);
        }
    }
}

TEST(RgbaPng, SidesOfZeroAreRefusedByName) {
    EXPECT_EQ(encode_rgba_png(Rgba8Image{0, 5, {}}).error(), (Error{ErrorKind::Library, "invalid image width", 0}));
    EXPECT_EQ(encode_rgba_png(Rgba8Image{5, 0, {}}).error(), (Error{ErrorKind::Library, "invalid image height", 0}));
}

TEST(PngWriter, IdatChunksSplitTheStreamAtTheLimit) {
    const Rgba8Image image = test_support::gradient_image(20, 10);
    const auto png = encode_rgba_png(image);
    const auto chunks = chunks_of(png);
    ASSERT_FALSE(chunks.empty());
    Bytes zlib;
    for (const ReadChunk& c : chunks)
        if (c.type == "IDAT") zlib.insert(zlib.end(), c.data.begin(), c.data.end());

    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, zlib.size(), zlib.size() + 5, PNG_CHUNK_LIMIT}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const std::size_t piece = std::max<std::size_t>(limit, 1);  // a limit of 0 counts as 1
        Bytes split = test_support::concat({test_support::png_signature(), test_support::png_chunk("IHDR", chunks[0].data)});
        append_idat_chunks(split, zlib, limit);
        split = test_support::concat({split, test_support::iend_chunk()});

        const auto parts = strict_png_chunks(split);
        ASSERT_EQ(parts.size(), 2 + (zlib.size() + piece - 1) / piece);
        for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
            ASSERT_EQ(parts[i].type, "IDAT");
            EXPECT_EQ(parts[i].data.size(), i + 2 < parts.size() ? piece : zlib.size() - (parts.size() - 3) * piece);
        }
        EXPECT_EQ(decode_png_rgba(split), image.pixels);
    }
    Bytes empty;
    append_idat_chunks(empty, {}, 7);
    EXPECT_EQ(empty, test_support::png_chunk("IDAT", {}));
}

// Above four megapixels the quantiser converts the image a row at a time, into buffers (the width x
// 16 bytes for each thread) that it does not free itself: the encoder leaves nothing of them
// behind, on one thread or several, encode after encode (the sanitizer build of the tests reports
// any block left at the end as well; under it the heap is its own and these figures stay still).
TEST(PalettePng, LargeImagesLeaveNoQuantiserMemoryBehind) {
    const auto heap_in_use = [] {
        const struct mallinfo2 info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    // A first encode sets up what stays for the life of the process (the quantiser's thread team).
    ASSERT_TRUE(encode_indexed_png(test_support::gradient_image(400, 300), 80, 4).has_value());
    const Rgba8Image gradient = test_support::gradient_image(2100, 2000);  // 4.2 megapixels
    const Rgba8Image colours = four_colours(2100, 2000, true);
    ASSERT_TRUE(encode_indexed_png(colours, 70, 1).has_value());
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::size_t before = heap_in_use();
        for (const Rgba8Image* image : {&gradient, &colours, &gradient}) {
            const auto png = encode_indexed_png(*image, 80, threads);
            const auto chunks = chunks_of(png);
            ASSERT_FALSE(chunks.empty());
            expect_ihdr(chunks[0], 2100, 2000, 3);
            EXPECT_EQ(decode_png_rgba(*png).size(), image->pixels.size());
        }
        const std::size_t after = heap_in_use();
        EXPECT_LE(after, before + 16 * 1024) << "grew by " << after - before << " bytes";
    }
}
