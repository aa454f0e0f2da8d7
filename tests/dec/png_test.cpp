#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <spng.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include "dec/png.h"
#include "image/messages.h"
#include "support.h"

namespace {

using test_support::damaged_data_png;
using test_support::decode_bytes;
using test_support::png_file;
using test_support::PngSpec;
using test_support::png_chunk;
using test_support::prefix;

const test_support::DecoderUnderTest PNG = test_support::reader_decoder(png_read_header, png_decode);

// Where the data of the last image chunk ends (its checksum begins).
std::size_t image_data_end(const Bytes& png) {
    std::size_t end = png.size();
    for (std::size_t at = 8; at + 8 <= png.size();) {
        const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                                   std::size_t{png[at + 2]} << 8 | png[at + 3];
        if (Bytes(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8)) ==
            Bytes{'I', 'D', 'A', 'T'})
            end = at + 8 + length;
        at += 12 + length;
    }
    return end;
}

// A 12 x 10 RGBA picture of many colours and alphas.
Bytes gradient_png() {
    PngSpec spec{12, 10, 6, 8, test_support::gradient_image(12, 10).pixels, {}, {}, {}};
    for (std::size_t i = 3; i < spec.samples.size(); i += 4) spec.samples[i] = static_cast<std::uint8_t>(i * 3);
    return png_file(spec);
}

// An 8-bit RGB picture of 24 x 16 whose pixel (x, y) is (10x, 15y, 128), as stored rows and as RGBA.
constexpr std::uint32_t SMALL_W = 24, SMALL_H = 16;
Bytes small_rows() {
    Bytes rows;
    for (std::uint32_t y = 0; y < SMALL_H; ++y) {
        rows.push_back(0);  // filter: none
        for (std::uint32_t x = 0; x < SMALL_W; ++x) rows.insert(rows.end(), {std::uint8_t(10 * x), std::uint8_t(15 * y), 128});
    }
    return rows;
}
Rgba8Image small_image() {
    return test_support::make_image(SMALL_W, SMALL_H, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = std::uint8_t(10 * x), p[1] = std::uint8_t(15 * y), p[2] = 128, p[3] = 255;
    });
}

// The small picture with these chunks between its header and its image data.
Bytes small_png(std::initializer_list<Bytes> chunks) {
    Bytes file = test_support::concat({test_support::png_signature(), test_support::ihdr_chunk(SMALL_W, SMALL_H)});
    for (const Bytes& chunk : chunks) file.insert(file.end(), chunk.begin(), chunk.end());
    return test_support::concat({file, png_chunk("IDAT", test_support::zlib_pack(small_rows())), test_support::iend_chunk()});
}

// A zlib stream of `size` zero bytes, deflated as tightly as zlib can.
Bytes zlib_zeros(std::size_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    const Bytes zeros(std::size_t{1} << 20, 0);
    Bytes out;
    std::uint8_t buffer[1 << 16];
    for (std::size_t left = size;;) {
        const std::size_t take = std::min(left, zeros.size());
        z.next_in = const_cast<std::uint8_t*>(zeros.data());
        z.avail_in = static_cast<uInt>(take);
        left -= take;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            rc = deflate(&z, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
        if (rc == Z_STREAM_END || left == 0) break;
    }
    deflateEnd(&z);
    return out;
}

// The address space this process maps now, in bytes; 0 when the system does not say.
[[maybe_unused]] std::uint64_t mapped_now() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return 0;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Holds the address space to what the process maps now plus `headroom` while it lives; `active`
// is false where that cannot be done (under the address sanitizer, or with a limit already set).
struct AddressSpaceLimit {
    rlimit saved{};
    bool active = false;
    explicit AddressSpaceLimit(std::uint64_t headroom) {
#ifndef __SANITIZE_ADDRESS__
        const std::uint64_t now = mapped_now();
        if (now == 0 || ::getrlimit(RLIMIT_AS, &saved) != 0 || saved.rlim_cur != RLIM_INFINITY) return;
        rlimit tight = saved;
        tight.rlim_cur = now + headroom;
        active = ::setrlimit(RLIMIT_AS, &tight) == 0;
#else
        (void)headroom;
#endif
    }
    ~AddressSpaceLimit() { lift(); }
    void lift() {
        if (active) ::setrlimit(RLIMIT_AS, &saved);
        active = false;
    }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
};

TEST(PngDecoder, EveryColourTypeBecomesRgbaWithItsAlphaFlag) {
    spng_trns palette_trns{};
    palette_trns.n_type3_entries = 1;
    palette_trns.type3_alpha[0] = 128;
    spng_trns grey_trns{};
    grey_trns.gray = 10;
    spng_trns rgb_trns{};
    rgb_trns.red = 4, rgb_trns.green = 5, rgb_trns.blue = 6;
    const std::vector<spng_plte_entry> palette = {{255, 0, 0, 0}, {0, 255, 0, 0}};
    struct Case {
        const char* name;
        PngSpec spec;
        Bytes want;  // the two RGBA pixels
        bool has_alpha;
    };
    const Case cases[] = {
        {"grey", {2, 1, 0, 8, {10, 200}, {}, {}, {}}, {10, 10, 10, 255, 200, 200, 200, 255}, false},
        {"grey with tRNS", {2, 1, 0, 8, {10, 200}, {}, grey_trns, {}}, {10, 10, 10, 0, 200, 200, 200, 255}, true},
        {"grey + alpha, opaque", {2, 1, 4, 8, {10, 255, 200, 255}, {}, {}, {}}, {10, 10, 10, 255, 200, 200, 200, 255},
         true},
        {"RGB", {2, 1, 2, 8, {1, 2, 3, 4, 5, 6}, {}, {}, {}}, {1, 2, 3, 255, 4, 5, 6, 255}, false},
        {"RGB with tRNS", {2, 1, 2, 8, {1, 2, 3, 4, 5, 6}, {}, rgb_trns, {}}, {1, 2, 3, 255, 4, 5, 6, 0}, true},
        {"RGBA", {2, 1, 6, 8, {1, 2, 3, 0, 4, 5, 6, 7}, {}, {}, {}}, {1, 2, 3, 0, 4, 5, 6, 7}, true},
        {"palette with tRNS", {2, 1, 3, 8, {0, 1}, palette, palette_trns, {}}, {255, 0, 0, 128, 0, 255, 0, 255},
         true},
        {"palette", {2, 1, 3, 8, {0, 1}, palette, {}, {}}, {255, 0, 0, 255, 0, 255, 0, 255}, false},
        {"1-bit grey", {2, 1, 0, 1, {0x40}, {}, {}, {}}, {0, 0, 0, 255, 255, 255, 255, 255}, false},
        {"16-bit RGB", {2, 1, 2, 16, {0xAB, 0xAB, 0x12, 0x12, 0, 0, 0xFF, 0xFF, 1, 1, 0x80, 0x80}, {}, {}, {}},
         {0xAB, 0x12, 0, 255, 0xFF, 1, 0x80, 255}, false},
        {"16-bit grey + alpha", {2, 1, 4, 16, {0x40, 0x40, 0xFF, 0xFF, 0xC0, 0xC0, 0x20, 0x20}, {}, {}, {}},
         {0x40, 0x40, 0x40, 255, 0xC0, 0xC0, 0xC0, 0x20}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = test_support::decode_with_header(png_file(c.spec), png_read_header, png_decode);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->image, (Rgba8Image{2, 1, c.want}));
        EXPECT_EQ(decoded->header.has_alpha, c.has_alpha);
        EXPECT_EQ(decoded->header.orientation, 1);
    }
}

TEST(PngDecoder, OrientationComesFromTheExifChunkAndIsNotApplied) {
    PngSpec spec{3, 2, 2, 8, {}, {}, {}, {}};
    for (std::uint8_t i = 0; i < 6; ++i) spec.samples.insert(spec.samples.end(), {i, 0, 0});
    Bytes stored;
    for (std::uint8_t i = 0; i < 6; ++i) stored.insert(stored.end(), {i, 0, 0, 255});
    struct Case {
        const char* name;
        Bytes exif;
        int orientation;
    };
    const Case cases[] = {
        {"orientation 6", test_support::exif_orientation_block(6), 6},
        {"orientation 3", test_support::exif_orientation_block(3), 3},
        {"orientation out of range", test_support::exif_orientation_block(12), 1},
        {"unreadable EXIF", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spec.exif = c.exif;
        const auto decoded = test_support::decode_with_header(png_file(spec), png_read_header, png_decode);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->header.orientation, c.orientation);
        EXPECT_EQ(decoded->image, (Rgba8Image{3, 2, stored}));
    }
}

TEST(PngDecoder, PixelLimitIsTestedFromTheHeaderBeforeAnyBuffer) {
    struct Case {
        std::uint32_t width, height;
        bool header_passes;
    };
    const Case cases[] = {
        {16384, 16383, false},
        {16383, 16384, false},
        {1, 268'402'690, false},
        {0xFFFFFFF, 0xFFFFFFF, false},
        {16383, 16383, true},
        {1, 268'402'689, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const Bytes file = damaged_data_png(c.width, c.height);
        if (!c.header_passes) {
            EXPECT_EQ(test_support::refusal(PNG, file), MSG_IMAGE_TOO_LARGE);
            continue;
        }
        const auto header = decode_bytes(file, png_read_header);
        ASSERT_TRUE(header.has_value()) << user_message(header.error());
        EXPECT_EQ(header->width, c.width);
        EXPECT_EQ(header->height, c.height);
        EXPECT_TRUE(header->has_alpha);
        // Past the pixel test the decoded buffer still has to fit under the allocation cap.
        const auto decoded = decode_bytes(file, png_decode);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, ErrorKind::OutOfMemory);
        EXPECT_EQ(user_message(decoded.error()), "处理失败：Memory limit exceeded");
    }
}

TEST(PngDecoder, RefusesAZeroSideAnotherFormatAndDamagedImageData) {
    // The library refuses a zero side in the header itself.
    const std::string zero = test_support::refusal(PNG, damaged_data_png(0, 10));
    EXPECT_TRUE(zero == MSG_UNREADABLE_IMAGE || zero == MSG_IMAGE_DAMAGED) << zero;

    // A JPEG file: the signature test names it.
    const Bytes jpeg = test_support::jpeg_file(
        {8, 8, 3, JCS_RGB, std::nullopt, false, {}, test_support::repeated_samples(8 * 8, {1, 2, 3})});
    const auto signature = decode_bytes(jpeg, png_read_header);
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error().detail, "Format error decoding Png: Invalid PNG signature.");
    EXPECT_EQ(test_support::refusal(PNG, jpeg), MSG_IMAGE_DAMAGED);
    EXPECT_FALSE(test_support::refusal(PNG, Bytes{}).empty());

    // A sound header over damaged image data: the header reads, the pixels do not decode.
    const std::string damaged = test_support::refusal_behind_header(PNG, damaged_data_png(4, 4), {4, 4});
    EXPECT_TRUE(damaged.starts_with("处理失败：Format error decoding Png: ")) << damaged;
}

TEST(PngDecoder, FilesCutBeforeTheEndOfTheirImageDataAreRefused) {
    const Bytes file = gradient_png();
    test_support::SweepRules rules;
    // Still open: a file cut after its image data, inside the last image chunk's checksum or the
    // end chunk, decodes (to the whole file's pixels) instead of failing as damaged.
    rules.decodes_whole_from = image_data_end(file);
    ASSERT_LT(rules.decodes_whole_from, file.size());
    test_support::expect_cut_files_refused(PNG, file, "image.png", rules);
}

// A cut file is damaged wherever the cut lies before the end of its image data, and so is one whose
// image data ends before the image does.
TEST(PngDecoder, CutFilesAreWordedAsDamage) {
    const Bytes file = gradient_png();
    for (const std::size_t length : test_support::sweep_positions(image_data_end(file), 160)) {
        SCOPED_TRACE(::testing::Message() << "cut to " << length);
        const auto decoded = decode_bytes(prefix(file, length), png_decode);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(user_message(decoded.error()), MSG_IMAGE_DAMAGED) << decoded.error().detail;
        const auto header = decode_bytes(prefix(file, length), png_read_header);
        if (!header) {
            EXPECT_EQ(user_message(header.error()), MSG_IMAGE_DAMAGED) << header.error().detail;
        }
    }
    const Bytes packed = test_support::zlib_pack(small_rows());
    const Bytes short_data = test_support::concat({test_support::png_signature(), test_support::ihdr_chunk(SMALL_W, SMALL_H),
                                                   png_chunk("IDAT", prefix(packed, packed.size() / 2)),
                                                   test_support::iend_chunk()});
    const auto decoded = decode_bytes(short_data, png_decode);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().detail, "Format error decoding Png: truncated file (IDAT stream too short)");
    EXPECT_EQ(test_support::refusal_behind_header(PNG, short_data, {SMALL_W, SMALL_H}), MSG_IMAGE_DAMAGED);
}

// Text and the ICC profile are passed over unread: a few hundred kilobytes of them inflate to
// hundreds of megabytes. The picture the file declares is all it may cost.
TEST(PngDecoder, ChunksItNeverReadsCostNothing) {
    constexpr std::size_t INFLATED = std::size_t{96} << 20;
    const Bytes bomb = zlib_zeros(INFLATED);
    const Bytes keyword = test_support::bytes_of(std::string_view("Comment\0", 8));
    const Bytes file = small_png({
        png_chunk("tEXt", test_support::concat({keyword, Bytes(1000, 'x')})),
        png_chunk("zTXt", test_support::concat({keyword, {0}, bomb})),
        png_chunk("iTXt", test_support::concat({keyword, {1, 0, 0, 0}, bomb})),
        png_chunk("iCCP", test_support::concat({test_support::bytes_of(std::string_view("icc\0", 4)), {0}, bomb})),
        png_chunk("eXIf", test_support::exif_orientation_block(6)),
    });
    // A chunk that claims more bytes than the file holds is a cut file, refused before any buffer
    // of the claimed length.
    const Bytes claims_too_much =
        test_support::concat({test_support::png_signature(), test_support::ihdr_chunk(SMALL_W, SMALL_H),
                              test_support::be32(0x7FFF0000), test_support::bytes_of("eXIf"), test_support::exif_orientation_block(6)});

    AddressSpaceLimit limit(INFLATED / 2);
    if (!limit.active) GTEST_SKIP() << "the address space cannot be limited here";
    const auto header = decode_bytes(file, png_read_header);
    const auto decoded = decode_bytes(file, png_decode);
    const auto refused = decode_bytes(claims_too_much, png_read_header);
    limit.lift();
    ASSERT_TRUE(header.has_value()) << user_message(header.error());
    EXPECT_EQ(header->orientation, 6);
    ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
    EXPECT_EQ(decoded->image, small_image());
    EXPECT_EQ(decoded->header.orientation, 6);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(user_message(refused.error()), MSG_IMAGE_DAMAGED) << refused.error().detail;
}

TEST(PngDecoder, DamagedFilesDecodeOrFailCleanly) {
    test_support::expect_damaged_files_decode_or_fail_cleanly(PNG, gradient_png(), "image.png");
}

}  // namespace
