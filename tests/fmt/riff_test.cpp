/*
 * Tests the RIFF chunk walker, the WebP container check and chunk parser, and the rebuilder that
 * frames an encoded WebP image with a fresh VP8X chunk plus ICC and EXIF metadata.
 * walk_riff_chunks is driven through a read callback over an in-memory buffer and a visitor that
 * records each header. parse_webp_chunks is checked against RIFF size fields, truncated chunks and
 * every prefix of a file. Each rebuild_webp result is parsed again with read_riff_chunks and
 * compared chunk by chunk against payloads built by the test_support helpers.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fmt/riff.h"
#include "support.h"

using namespace std::literals;
using namespace test_support;

namespace {

// ---- walk_riff_chunks -------------------------------------------------------------------------

struct Walk {
    // whole holds what walk_riff_chunks returned; seen holds every header the visitor received, in
    // walk order.
    bool whole = false;
    std::vector<RiffChunkHeader> seen;
};

// Walks `data` from `offset` to `end`, reading headers out of the buffer (a read past the buffer
// fails); the visitor stops after `stop_after` headers.
Walk walk(const Bytes& data, std::uint64_t offset, std::uint64_t end,
          std::size_t stop_after = std::numeric_limits<std::size_t>::max()) {
    Walk w;
    // Testing at > size first keeps size - at from underflowing, and comparing length against that
    // remainder avoids overflowing at + length; e.g. size 38, at 38, length 8 gives 8 > 0 and the
    // read fails.
    const auto read = [&](std::uint64_t at, std::uint8_t* out, std::size_t length) {
        if (at > data.size() || length > data.size() - at) return false;
        std::memcpy(out, data.data() + at, length);
        return true;
    };
    // The visitor keeps going while fewer than stop_after headers are recorded, so stop_after 1
    // returns false right after the first push.
    w.whole = walk_riff_chunks(read, offset, end, [&](const RiffChunkHeader& header) {
        w.seen.push_back(header);
        return w.seen.size() < stop_after;
    });
    return w;
}

// Takes exactly four bytes from each fourcc, so the code need not be terminated and a trailing
// space, as in "ODD ", is kept.
std::vector<std::string> codes(const std::vector<RiffChunkHeader>& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.emplace_back(h.fourcc.data(), 4);
    return out;
}

// Three chunks: 4-byte payload at 0, 3-byte payload (padded) at 12, 6-byte payload at 24; 38 bytes.
const Bytes& three_chunks() {
    // Built once and shared by reference; offsets follow from an 8-byte header per chunk: 0+8+4 =
    // 12, then 12+8+3+1 pad = 24, then 24+8+6 = 38.
    static const Bytes data =
        concat({riff_chunk("AAAA", pattern(4, 1)), riff_chunk("ODD ", pattern(3, 2)), riff_chunk("BBBB", pattern(6, 3))});
    return data;
}

// ---- parse_webp_chunks and rebuild_webp -------------------------------------------------------------

std::vector<std::string> fourccs(const std::vector<RiffChunkView>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.emplace_back(c.fourcc.data(), 4);
    return out;
}

using ByteSpan = std::span<const std::uint8_t>;

// Turns each optional Bytes into an optional span over the caller's buffer, which stays alive for
// the whole call.
std::optional<Bytes> rebuild(const Bytes& webp, const std::optional<Bytes>& icc, const std::optional<Bytes>& exif) {
    return rebuild_webp(webp, icc ? std::optional<ByteSpan>(*icc) : std::nullopt,
                        exif ? std::optional<ByteSpan>(*exif) : std::nullopt);
}

// The VP8X canvas width sits in payload bytes 4 to 6 as a 24-bit little-endian value plus one;
// stored bytes 4,0,0 give 1 + 4 = 5.
std::uint32_t canvas_width(const ReadRiffChunk& vp8x) {
    return 1 + (vp8x.payload[4] | vp8x.payload[5] << 8 | vp8x.payload[6] << 16);
}
// Same layout as the width, read from payload bytes 7 to 9.
std::uint32_t canvas_height(const ReadRiffChunk& vp8x) {
    return 1 + (vp8x.payload[7] | vp8x.payload[8] << 8 | vp8x.payload[9] << 16);
}

// A minimal WebP with one VP8 chunk and no VP8X, used as the encoder output that rebuild_webp
// frames.
const Bytes lossy_output = webp_file({riff_chunk("VP8 ", vp8_key_frame(5, 3))});

}  // namespace

TEST(WalkRiffChunks, VisitsEveryHeaderAndStepsOverPadBytes) {
    const Bytes& data = three_chunks();
    const Walk w = walk(data, 0, data.size());
    EXPECT_TRUE(w.whole);
    ASSERT_EQ(codes(w.seen), (std::vector<std::string>{"AAAA", "ODD ", "BBBB"}));
    EXPECT_EQ(w.seen[0].offset, 0u);
    EXPECT_EQ(w.seen[1].offset, 12u);
    EXPECT_EQ(w.seen[2].offset, 24u);
    EXPECT_EQ(w.seen[1].size, 3u);
    // The payload starts 8 bytes after the header at 12, and its end 20 + 3 = 23 leaves out the
    // pad byte at 23.
    EXPECT_EQ(w.seen[1].payload_offset(), 20u);
    EXPECT_EQ(w.seen[1].payload_end(), 23u);
    // is compares the four bytes exactly, so a lower-case code does not match.
    EXPECT_TRUE(w.seen[2].is("BBBB"));
    EXPECT_FALSE(w.seen[2].is("bbbb"));

    // From an offset inside the data; fewer than 8 bytes before the end are no header.
    const Walk from_second = walk(concat({data, Bytes(7, 0x55)}), 12, data.size() + 7);
    EXPECT_TRUE(from_second.whole);
    EXPECT_EQ(codes(from_second.seen), (std::vector<std::string>{"ODD ", "BBBB"}));
    // An odd payload that ends exactly at the end needs no pad byte.
    const Walk odd_last = walk(data, 12, 23);
    EXPECT_TRUE(odd_last.whole);
    EXPECT_EQ(codes(odd_last.seen), (std::vector<std::string>{"ODD "}));
    // Nothing to walk.
    EXPECT_TRUE(walk(data, 0, 7).whole);
    EXPECT_TRUE(walk(data, 0, 7).seen.empty());
}

TEST(WalkRiffChunks, AChunkPastTheEndIsVisitedAndEndsTheWalk) {
    const Bytes& data = three_chunks();
    // The second chunk's payload ends at 23: an end of 22 cuts it.
    const Walk cut = walk(data, 0, 22);
    EXPECT_FALSE(cut.whole);
    EXPECT_EQ(codes(cut.seen), (std::vector<std::string>{"AAAA", "ODD "}));

    // A size near 2^32 does not wrap around.
    const Bytes huge = concat({bytes_of("HUGE"), le32(0xFFFFFFFFu), Bytes(16, 0)});
    const Walk big = walk(huge, 0, huge.size());
    EXPECT_FALSE(big.whole);
    ASSERT_EQ(big.seen.size(), 1u);
    EXPECT_EQ(big.seen[0].payload_end(), std::uint64_t{8} + 0xFFFFFFFFu);
}

TEST(WalkRiffChunks, TheVisitorCanStopTheWalk) {
    const Bytes& data = three_chunks();
    // A stop requested by the visitor is not a failure, so whole stays true with only one header
    // seen.
    const Walk first = walk(data, 0, data.size(), 1);
    EXPECT_TRUE(first.whole);
    EXPECT_EQ(codes(first.seen), (std::vector<std::string>{"AAAA"}));
    // Stopping on a chunk that runs past the end still reports it.
    const Walk stopped_cut = walk(data, 0, 22, 2);
    EXPECT_FALSE(stopped_cut.whole);
    EXPECT_EQ(stopped_cut.seen.size(), 2u);
}

TEST(WalkRiffChunks, AHeaderThatCannotBeReadFailsTheWalk) {
    const Bytes& data = three_chunks();
    // The end lies beyond the data, so the fourth header cannot be read.
    const Walk w = walk(data, 0, data.size() + 16);
    EXPECT_FALSE(w.whole);
    EXPECT_EQ(w.seen.size(), 3u);
}

TEST(IsWebpFile, NeedsRiffAndTheWebpFormType) {
    // Only the first 12 bytes matter: "RIFF", any size field (zero here) and "WEBP"; 11 bytes,
    // another magic or another form type are rejected.
    EXPECT_TRUE(is_webp_file(bytes_of("RIFF\0\0\0\0WEBP"sv)));
    EXPECT_TRUE(is_webp_file(lossy_output));
    EXPECT_FALSE(is_webp_file(bytes_of("RIFF\0\0\0\0WEB"sv)));
    EXPECT_FALSE(is_webp_file(bytes_of("RIFX\0\0\0\0WEBP"sv)));
    EXPECT_FALSE(is_webp_file(bytes_of("RIFF\0\0\0\0WAVE"sv)));
    EXPECT_FALSE(is_webp_file({}));
}

// The walk limit is 8 plus the RIFF size field, capped at the data length; e.g. size 26 gives a
// limit of 34, so BBBB, whose header starts at 24, ends at 38 past the limit and the parse fails.
TEST(WebpChunks, LimitIsTheSmallerOfRiffSizeAndData) {
    const Bytes a = riff_chunk("AAAA", pattern(4, 1));
    const Bytes odd = riff_chunk("ODD ", pattern(3, 2));  // padded to 4
    const Bytes b = riff_chunk("BBBB", pattern(6, 3));
    struct Case {
        const char* name;
        Bytes data;
        std::optional<std::vector<std::string>> expected;
    };
    std::vector<Case> cases = {
        {"size field larger than the data", webp_file({a, odd, b}, 1000), {{"AAAA", "ODD ", "BBBB"}}},
        {"largest size field", webp_file({a, odd, b}, 0xFFFFFFFFu), {{"AAAA", "ODD ", "BBBB"}}},
        {"size field ends after the first chunk", concat({webp_file({a}), b}), {{"AAAA"}}},
        {"chunk starts inside the limit and runs past it", concat({webp_file({a}, 4 + 12 + 8 + 2), b}), std::nullopt},
        {"later chunk runs past the data", concat({webp_file({a}, 1000), bytes_of("BBBB"), le32(100), Bytes(10, 0)}),
         std::nullopt},
        {"odd chunk ends exactly at the limit", webp_file({a, concat({bytes_of("ODD "), le32(3), pattern(3, 2)})}),
         {{"AAAA", "ODD "}}},
        {"size field below 4", webp_file({a, b}, 3), std::nullopt},
        {"less than 20 bytes inside the limit", webp_file({a, b}, 11), std::nullopt},
        {"wrong form type", concat({bytes_of("RIFF"), le32(20), bytes_of("WAVE"), a, b}), std::nullopt},
        {"wrong magic", concat({bytes_of("RIFX"), le32(20), bytes_of("WEBP"), a, b}), std::nullopt},
        {"only the header", bytes_of("RIFF\x04\0\0\0WEBP"sv), std::nullopt},
        {"too short", bytes_of("RIFF"), std::nullopt},
    };
    // One to seven trailing bytes are fewer than a chunk header and are ignored, whether they fall
    // inside the size field or after it.
    for (std::size_t extra = 1; extra <= 7; ++extra) {
        cases.push_back({"trailing bytes inside the limit", webp_file({a, odd, Bytes(extra, 0x77)}), {{"AAAA", "ODD "}}});
        cases.push_back({"trailing bytes past the size field", concat({webp_file({a, odd}), Bytes(extra, 0x77)}),
                         {{"AAAA", "ODD "}}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_webp_chunks(c.data);
        // has_value must match first, so that dereferencing c.expected below is only reached when
        // a list was expected.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(fourccs(*got), *c.expected);
        }
    }
}

TEST(WebpChunks, PayloadsAreViewsWithoutLengthFieldAndPadByte) {
    const Bytes file = webp_file({riff_chunk("AAAA", pattern(4, 1)), riff_chunk("ODD ", pattern(3, 2)),
                                  riff_chunk("BBBB", pattern(6, 3))});
    const auto got = parse_webp_chunks(file);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ(Bytes((*got)[1].payload.begin(), (*got)[1].payload.end()), pattern(3, 2));
    EXPECT_EQ(Bytes((*got)[2].payload.begin(), (*got)[2].payload.end()), pattern(6, 3));
    // The BBBB payload pointer lands at 12 file header + 12 + 12 + 8 = 44 inside file itself, so
    // payloads are views, not copies.
    EXPECT_EQ((*got)[2].payload.data(), file.data() + 12 + 12 + 12 + 8);
    EXPECT_TRUE((*got)[1].is("ODD "));
}

TEST(WebpChunks, EveryPrefixIsReadSafely) {
    const Bytes file = webp_file({riff_chunk("VP8X", vp8x_payload(0x28, 5, 3)), riff_chunk("ICCP", icc_profile()),
                                  riff_chunk("VP8 ", vp8_key_frame(5, 3)), riff_chunk("EXIF", camera_exif(6))});
    // Every cut, including cuts inside a header or a payload, must either fail or give only
    // payloads lying wholly inside the prefix.
    for (std::size_t n = 0; n < file.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes prefix(file.begin(), file.begin() + std::ptrdiff_t(n));
        const auto got = parse_webp_chunks(prefix);
        if (!got) continue;
        for (const auto& c : *got) {
            EXPECT_GE(c.payload.data(), prefix.data());
            EXPECT_LE(c.payload.data() + c.payload.size(), prefix.data() + prefix.size());
        }
    }
}

TEST(RebuildWebp, FramesTheImageWithANewVp8xAndTheMetadata) {
    const Bytes exif = camera_exif(1);
    const auto result = rebuild(lossy_output, icc_profile(), exif);
    ASSERT_TRUE(result);
    const auto chunks = read_riff_chunks(*result);
    // The new VP8X comes first, then ICCP, the image chunk and EXIF last; 0x28 is the flags byte
    // the case table shows for both ICC (0x20) and EXIF (0x08).
    ASSERT_EQ(chunk_types(chunks), (std::vector<std::string>{"VP8X", "ICCP", "VP8 ", "EXIF"}));
    EXPECT_EQ(chunks[0].payload, vp8x_payload(0x28, 5, 3));
    EXPECT_EQ(chunks[1].payload, icc_profile());
    EXPECT_EQ(chunks[2].payload, vp8_key_frame(5, 3));
    EXPECT_EQ(chunks[3].payload, exif);
}

TEST(RebuildWebp, CarriesEachBlockOnlyWhenGiven) {
    struct Case {
        const char* name;
        std::optional<Bytes> icc, exif;
        std::vector<std::string> types;
        std::uint8_t flags;
    };
    // Each flag bit appears only when its block is passed, and a missing block adds no chunk.
    const Case cases[] = {
        {"profile only", icc_profile(), std::nullopt, {"VP8X", "ICCP", "VP8 "}, 0x20},
        {"EXIF only", std::nullopt, camera_exif(1), {"VP8X", "VP8 ", "EXIF"}, 0x08},
        {"neither", std::nullopt, std::nullopt, {"VP8X", "VP8 "}, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = rebuild(lossy_output, c.icc, c.exif);
        ASSERT_TRUE(result);
        const auto chunks = read_riff_chunks(*result);
        ASSERT_EQ(chunk_types(chunks), c.types);
        EXPECT_EQ(chunks[0].payload, vp8x_payload(c.flags, 5, 3));
    }
}

// The old VP8X canvas of 300 by 200 wins over the 5 by 3 key frame, its 0x10 flag is kept beside
// 0x28 to give 0x38, and ALPH stays right before VP8.
TEST(RebuildWebp, LossyWebpWithAlphaKeepsTheOldCanvas) {
    const Bytes alph = pattern(9, 5);
    const Bytes output = webp_file({riff_chunk("VP8X", vp8x_payload(0x10, 300, 200)), riff_chunk("ALPH", alph),
                                    riff_chunk("VP8 ", vp8_key_frame(5, 3))});
    const auto result = rebuild(output, icc_profile(), camera_exif(1));
    ASSERT_TRUE(result);
    const auto chunks = read_riff_chunks(*result);
    ASSERT_EQ(chunk_types(chunks), (std::vector<std::string>{"VP8X", "ICCP", "ALPH", "VP8 ", "EXIF"}));
    EXPECT_EQ(chunks[0].payload, vp8x_payload(0x38, 300, 200));
    EXPECT_EQ(chunks[2].payload, alph);
    EXPECT_EQ(chunks[4].payload, camera_exif(1));
}

TEST(RebuildWebp, ByteCountOfTheRebuiltFile) {
    const Bytes profile = {1, 2, 3, 4, 5};
    const Bytes exif = {0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0};
    const Bytes frame = vp8_key_frame(640, 480);
    const auto result = rebuild(webp_file({riff_chunk("VP8 ", frame)}), profile, exif);
    ASSERT_TRUE(result);
    // Body: "WEBP" 4 + VP8X 18 + ICCP 14 (one pad byte) + VP8 38 + EXIF 16 = 90.
    const Bytes expected = concat({bytes_of("RIFF"), le32(90), bytes_of("WEBP"), bytes_of("VP8X"), le32(10),
                                   vp8x_payload(0x28, 640, 480), bytes_of("ICCP"), le32(5), profile, {0},
                                   bytes_of("VP8 "), le32(30), frame, bytes_of("EXIF"), le32(8), exif});
    // 98 is the 8-byte RIFF header plus the 90-byte body counted above; the VP8 chunk's 38 is its
    // 8-byte header plus the 30-byte frame.
    EXPECT_EQ(result->size(), 98u);
    EXPECT_EQ(*result, expected);
}

TEST(RebuildWebp, ChunkOrderFlagsAndSetAsideXmp) {
    const Bytes xmp1 = bytes_of("<x:xmpmeta/>");
    const Bytes xmp2 = bytes_of("second");
    const Bytes other = pattern(5, 9);
    const Bytes output = webp_file({riff_chunk("VP8X", vp8x_payload(0x00, 5, 3)), riff_chunk("ICCP", bytes_of("old")),
                                    riff_chunk("XMP ", xmp1), riff_chunk("VP8 ", vp8_key_frame(5, 3)),
                                    riff_chunk("EXIF", bytes_of("old exif")), riff_chunk("abcd", other),
                                    riff_chunk("XMP ", xmp2)});
    // The old ICCP and EXIF payloads are replaced, unknown chunks such as abcd keep their place
    // after the image, EXIF follows them, and both XMP chunks move to the end in their first
    // order.
    const auto result = rebuild(output, icc_profile(), camera_exif(1));
    ASSERT_TRUE(result);
    const auto chunks = read_riff_chunks(*result);
    ASSERT_EQ(chunk_types(chunks), (std::vector<std::string>{"VP8X", "ICCP", "VP8 ", "abcd", "EXIF", "XMP ", "XMP "}));
    // 0x2C is 0x28 plus 0x04, the bit the present XMP chunks add here.
    EXPECT_EQ(chunks[0].payload[0], 0x2C);
    EXPECT_EQ(chunks[1].payload, icc_profile());
    EXPECT_EQ(chunks[3].payload, other);
    EXPECT_EQ(chunks[4].payload, camera_exif(1));
    EXPECT_EQ(chunks[5].payload, xmp1);
    EXPECT_EQ(chunks[6].payload, xmp2);
}

TEST(RebuildWebp, RebuildingARebuiltFileChangesNothing) {
    const Bytes output = webp_file({riff_chunk("VP8X", vp8x_payload(0x10, 7, 5)), riff_chunk("ALPH", pattern(9, 5)),
                                    riff_chunk("VP8 ", vp8_key_frame(7, 5)), riff_chunk("XMP ", bytes_of("x"))});
    const auto once = rebuild(output, icc_profile(), camera_exif(1));
    ASSERT_TRUE(once);
    // Comparing the two optionals checks that a second rebuild with the same metadata gives
    // byte-identical output.
    EXPECT_EQ(rebuild(*once, icc_profile(), camera_exif(1)), once);
}

TEST(RebuildWebp, CanvasAndAlphaFromEachSource) {
    Bytes inter_frame = vp8_key_frame(5, 3);
    // Setting bit 0 of the first frame byte turns the key frame into the inter frame case below;
    // bad_start and short_frame break byte 4 and the length.
    inter_frame[0] |= 1;
    Bytes bad_start = vp8_key_frame(5, 3);
    bad_start[4] = 0x02;
    Bytes short_frame = vp8_key_frame(5, 3);
    short_frame.resize(9);
    struct Case {
        const char* name;
        Bytes output;
        std::optional<std::array<std::uint32_t, 3>> expected;  // flags, width, height
    };
    // Each case gives the expected flags byte and canvas size of the new VP8X, or nullopt when
    // rebuild_webp must fail; a short VP8X falls back to the key frame size, and the key frame
    // keeps only the low 14 bits of each side, so 0xC000 | 12 reads as 12.
    const Case cases[] = {
        {"VP8L without alpha", webp_file({riff_chunk("VP8L", vp8l_payload(16383, 2, false))}), {{0x28, 16383, 2}}},
        {"VP8L with alpha", webp_file({riff_chunk("VP8L", vp8l_payload(7, 5, true))}), {{0x38, 7, 5}}},
        {"old VP8X alpha flag",
         webp_file({riff_chunk("VP8X", vp8x_payload(0x10, 4, 4)), riff_chunk("VP8 ", vp8_key_frame(4, 4))}),
         {{0x38, 4, 4}}},
        {"short VP8X falls back to the key frame",
         webp_file({riff_chunk("VP8X", {0x10, 0, 0, 0}), riff_chunk("VP8 ", vp8_key_frame(12, 34))}), {{0x38, 12, 34}}},
        {"VP8X canvas wins over the key frame",
         webp_file({riff_chunk("VP8X", vp8x_payload(0, 1 << 24, 9)), riff_chunk("VP8 ", vp8_key_frame(12, 34))}),
         {{0x28, 1 << 24, 9}}},
        {"key frame sides are 14 bits", webp_file({riff_chunk("VP8 ", vp8_key_frame(0xC000 | 12, 0x4000 | 34))}),
         {{0x28, 12, 34}}},
        {"animation chunks",
         webp_file({riff_chunk("VP8X", vp8x_payload(2, 8, 8)), riff_chunk("ANIM", Bytes(6, 0)),
                    riff_chunk("VP8 ", vp8_key_frame(4, 4))}),
         {{0x2A, 8, 8}}},
        {"ALPH chunk alone sets the alpha flag",
         webp_file({riff_chunk("ALPH", Bytes(4, 0)), riff_chunk("VP8 ", vp8_key_frame(4, 4))}), {{0x38, 4, 4}}},
        {"no VP8 or VP8L chunk", webp_file({riff_chunk("VP8X", vp8x_payload(0, 4, 4)), riff_chunk("ALPH", Bytes(4, 0))}),
         std::nullopt},
        {"inter frame", webp_file({riff_chunk("VP8 ", inter_frame)}), std::nullopt},
        {"bad start code", webp_file({riff_chunk("VP8 ", bad_start)}), std::nullopt},
        {"zero width", webp_file({riff_chunk("VP8 ", vp8_key_frame(0, 3))}), std::nullopt},
        {"short key frame", webp_file({riff_chunk("VP8 ", short_frame)}), std::nullopt},
        {"VP8L wrong signature", webp_file({riff_chunk("VP8L", concat({{0x2E}, le32(0), {0}}))}), std::nullopt},
        {"RIFF size beyond the data", webp_file({riff_chunk("VP8 ", vp8_key_frame(5, 3))}, 200), {{0x28, 5, 3}}},
        {"chunk past the data",
         concat({webp_file({riff_chunk("VP8 ", vp8_key_frame(5, 3))}, 1000), bytes_of("VP8 "), le32(50)}), std::nullopt},
        {"not WebP", bytes_of("RIFF\x20\0\0\0WAVEfmt "sv), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = rebuild(c.output, icc_profile(), camera_exif(1));
        // has_value is checked first, so failing cases stop here and the expected array is only
        // read when it is set.
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (!c.expected) continue;
        const auto chunks = read_riff_chunks(*result);
        ASSERT_FALSE(chunks.empty());
        ASSERT_EQ(chunks[0].type, "VP8X");
        // Byte 0 of the VP8X payload is the flags byte compared against the first array entry.
        EXPECT_EQ(chunks[0].payload[0], (*c.expected)[0]);
        EXPECT_EQ(canvas_width(chunks[0]), (*c.expected)[1]);
        EXPECT_EQ(canvas_height(chunks[0]), (*c.expected)[2]);
    }
}
