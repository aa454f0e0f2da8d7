/*
 * Tests the JPEG segment layer: parse_jpeg_segments splits a file into the header segments before
 * the scan and a tail that starts at the scan, and write_jpeg_segments joins them back.
 * jpeg_exif_block and jpeg_icc_profile read metadata from the parsed segments, and
 * set_jpeg_exif_block and set_jpeg_icc_profile replace it in the same container. Files are built
 * with the test_support helpers. read_jpeg_segments serves as a second reader that checks marker
 * order, segment contents and the scan's offset in written output. Every set is expected to leave
 * the scan bytes untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "fmt/jpeg_segments.h"
#include "support.h"

using namespace std::literals;
using namespace test_support;

namespace {

// A header as the encoders write it: more than three segments before the scan.
Bytes full_header_jpeg() { return jpeg_file({jfif_segment(), dqt_segment(0), dqt_segment(1), sof2_segment(), dht_segment()}); }

// A failed parse is recorded as a test failure, but an empty JpegSegments is still returned so the
// calling test can go on and report every mismatch.
JpegSegments parsed(const Bytes& data) {
    auto jpeg = parse_jpeg_segments(data);
    EXPECT_TRUE(jpeg.has_value());
    return jpeg ? std::move(*jpeg) : JpegSegments{};
}

// Lists the marker bytes of the segments in file order, so a whole layout can be compared with one
// vector.
std::vector<std::uint8_t> markers(const std::vector<ReadSegment>& segments) {
    std::vector<std::uint8_t> out;
    for (const auto& s : segments) out.push_back(s.marker);
    return out;
}

// Builds APP2 contents as the ICC tag lays them out: the twelve bytes "ICC_PROFILE" with its
// terminator, then the sequence number and the segment count, then this segment's share of the
// profile. So byte 12 holds the sequence and byte 13 the count.
Bytes icc_contents(std::uint8_t sequence, std::uint8_t count, const Bytes& part) {
    return concat({bytes_of("ICC_PROFILE\0"sv), {sequence, count}, part});
}

}  // namespace

// ---- reading ------------------------------------------------------------------------------------

TEST(IsJpegFile, NeedsTheStartOfImageAndAMarker) {
    // Five bytes pass: FF D8 starts the image, FF E0 starts a marker, and a further byte follows
    // it. The same four bytes alone are refused, as are a third byte that is not FF and a second
    // byte of D9 instead of D8.
    EXPECT_TRUE(is_jpeg_file(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}));
    EXPECT_FALSE(is_jpeg_file(Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
    EXPECT_FALSE(is_jpeg_file(Bytes{0xFF, 0xD8, 0x00, 0xE0, 0x00}));
    EXPECT_FALSE(is_jpeg_file(Bytes{0xFF, 0xD9, 0xFF, 0xE0, 0x00}));
    EXPECT_FALSE(is_jpeg_file(png_signature()));
    EXPECT_FALSE(is_jpeg_file({}));
}

TEST(ParseJpegSegments, ReadsTheHeaderAndKeepsTheScanWhole) {
    const Bytes file = full_header_jpeg();
    const JpegSegments jpeg = parsed(file);
    // Five segments are expected, one for each segment built into the header; the scan itself is
    // not split into segments.
    ASSERT_EQ(jpeg.segments.size(), 5u);
    const std::uint8_t expected_markers[] = {0xE0, 0xDB, 0xDB, 0xC2, 0xC4};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(jpeg.segments[i].marker, expected_markers[i]) << i;
    // Contents come without the length field.
    const Bytes sof2 = sof2_segment();
    // Four bytes are skipped: the FF C2 marker and its two-byte length field.
    EXPECT_EQ(Bytes(jpeg.segments[3].contents.begin(), jpeg.segments[3].contents.end()), Bytes(sof2.begin() + 4, sof2.end()));
    EXPECT_EQ(Bytes(jpeg.tail.begin(), jpeg.tail.end()), jpeg_scan());
    // Written back unchanged, byte for byte.
    EXPECT_EQ(write_jpeg_segments(jpeg), file);
}

TEST(ParseJpegSegments, StandaloneMarkersFillBytesAndAnEarlyEnd) {
    // A TEM marker carries no length field and is written back as it was.
    const Bytes with_tem = concat({{0xFF, 0xD8}, jfif_segment(), {0xFF, 0x01}, dqt_segment(0), jpeg_scan()});
    // The TEM marker sits between the JFIF and DQT segments, so it is the second of three
    // segments.
    const JpegSegments tem = parsed(with_tem);
    ASSERT_EQ(tem.segments.size(), 3u);
    EXPECT_EQ(tem.segments[1].marker, 0x01);
    EXPECT_TRUE(tem.segments[1].contents.empty());
    EXPECT_EQ(write_jpeg_segments(tem), with_tem);

    // Fill bytes before a marker are skipped; the file is written without them.
    const Bytes filled = concat({{0xFF, 0xD8}, jfif_segment(), {0xFF, 0xFF}, dqt_segment(0), jpeg_scan()});
    // In the FF FF pair, the first FF is a fill byte and the second begins the DQT marker. So only
    // two segments are read, and the writer leaves the fill byte out.
    const JpegSegments fill = parsed(filled);
    ASSERT_EQ(fill.segments.size(), 2u);
    EXPECT_EQ(fill.segments[1].marker, 0xDB);
    EXPECT_EQ(write_jpeg_segments(fill), concat({{0xFF, 0xD8}, jfif_segment(), dqt_segment(0), jpeg_scan()}));

    // An end of image before any scan ends the header too.
    const Bytes no_scan = concat({{0xFF, 0xD8}, jfif_segment(), {0xFF, 0xD9}});
    // With EOI before any SOS, the header ends at EOI and the tail holds just its two bytes.
    const JpegSegments early = parsed(no_scan);
    EXPECT_EQ(early.segments.size(), 1u);
    EXPECT_EQ(Bytes(early.tail.begin(), early.tail.end()), (Bytes{0xFF, 0xD9}));
    EXPECT_EQ(write_jpeg_segments(early), no_scan);
}

TEST(ParseJpegSegments, BrokenStructuresGiveNothing) {
    const Bytes app1 = app1_exif(camera_exif(6));
    struct Case {
        const char* name;
        Bytes data;
    };
    // Each case is refused as a whole rather than read up to the damage. The cases are: a length
    // of 0x4000 that runs past the data, a length of 1 that cannot cover its own two bytes, a
    // header with neither scan nor end of image, a second SOI, a header followed only by stray or
    // fill bytes, a file without SOI, a PNG file, and no data at all.
    const Case cases[] = {
        {"segment length past the end", concat({{0xFF, 0xD8}, jfif_segment(), {0xFF, 0xE1, 0x40, 0x00}, exif_prefix()})},
        {"segment length below 2", concat({{0xFF, 0xD8}, jfif_segment(), {0xFF, 0xE1, 0x00, 0x01}, jpeg_scan()})},
        {"ends before the scan", concat({{0xFF, 0xD8}, jfif_segment(), app1})},
        {"second SOI", concat({{0xFF, 0xD8}, jfif_segment(), {0xFF, 0xD8}, app1, jpeg_scan()})},
        {"only stray bytes after a segment", concat({{0xFF, 0xD8}, jfif_segment(), {0x00, 0x00, 0xFF, 0x00, 0x12}})},
        {"only fill bytes after a segment", concat({{0xFF, 0xD8}, jfif_segment(), {0xFF, 0xFF, 0xFF}})},
        {"no start of image", concat({{0xFF, 0xE0}, jfif_segment(), jpeg_scan()})},
        {"a PNG file", png_file({ihdr_chunk(2, 2), idat_2x2_chunk(), iend_chunk()})},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_jpeg_segments(c.data));
    }
}

// libjpeg reads past bytes between segments that start no marker (with a warning), and so do the
// readers of the metadata: the segments after them are found as libjpeg finds them.
TEST(ParseJpegSegments, StrayBytesBetweenSegmentsAreSteppedOver) {
    const Bytes app1 = app1_exif(camera_exif(6));
    const Bytes icc = app2_icc(1, 1, icc_profile());
    struct Case {
        const char* name;
        Bytes stray;
    };
    const Case cases[] = {
        {"two zero bytes", {0x00, 0x00}},
        {"a stuffed zero", {0xFF, 0x00}},
        {"text, a stuffed zero and fill bytes", {'a', 'b', 0xFF, 0x00, 'c', 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stray bytes go after the JFIF segment and again after the APP1 segment, so skipping
        // is checked before a marker carrying EXIF and before one carrying ICC.
        const Bytes file = concat({{0xFF, 0xD8}, jfif_segment(), c.stray, app1, c.stray, icc, dqt_segment(0), jpeg_scan()});
        const JpegSegments jpeg = parsed(file);
        // Four segments are expected: JFIF, APP1, APP2 and DQT. The stray bytes never become
        // segments of their own.
        ASSERT_EQ(jpeg.segments.size(), 4u);
        EXPECT_EQ(jpeg.segments[1].marker, 0xE1);
        EXPECT_EQ(jpeg_exif_block(jpeg), camera_exif(6));
        EXPECT_EQ(jpeg_icc_profile(jpeg), icc_profile());
        EXPECT_EQ(Bytes(jpeg.tail.begin(), jpeg.tail.end()), jpeg_scan());
        // Written back without them.
        EXPECT_EQ(write_jpeg_segments(jpeg), concat({{0xFF, 0xD8}, jfif_segment(), app1, icc, dqt_segment(0), jpeg_scan()}));
    }
}

TEST(ParseJpegSegments, EveryPrefixBeforeTheScanMarkerIsRefused) {
    const Bytes file = jpeg_file({jfif_segment(), app1_exif(camera_exif(6)), app2_icc(1, 1, icc_profile()), sof2_segment()});
    // sos receives the offset at which the scan starts in the complete file.
    std::size_t sos = 0;
    ASSERT_FALSE(read_jpeg_segments(file, &sos).empty());
    for (std::size_t n = 0; n <= file.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes prefix(file.begin(), file.begin() + std::ptrdiff_t(n));
        const auto jpeg = parse_jpeg_segments(prefix);
        // A prefix is accepted exactly when it holds both bytes of the scan's marker, that is n >=
        // sos + 2. Any shorter prefix ends inside the header and is refused. An accepted one
        // writes back to itself, because the tail keeps whatever part of the scan is present.
        ASSERT_EQ(jpeg.has_value(), n >= sos + 2);
        if (jpeg) {
            EXPECT_EQ(write_jpeg_segments(*jpeg), prefix);
        }
    }
}

TEST(JpegExifBlock, TakesTheFirstExifSegmentWithoutItsPrefix) {
    // An APP1 segment that holds XMP rather than EXIF, so the search must check the prefix and not
    // just the marker.
    const Bytes xmp = jpeg_segment(0xE1, bytes_of("http://ns.adobe.com/xap/1.0/\0<x/>"sv));
    const Bytes first = camera_exif(6);
    const Bytes second = exif_block(true, {orientation_entry(true, 3)});
    struct Case {
        const char* name;
        Bytes file;
        std::optional<Bytes> expected;
    };
    // Only an APP1 segment whose contents start with the full EXIF prefix counts. The same bytes
    // in APP2 give nothing, and so does a prefix whose two zero bytes are replaced by spaces. A
    // prefix with nothing after it gives an empty block rather than nothing.
    const Case cases[] = {
        {"XMP before EXIF", jpeg_file({jfif_segment(), xmp, app1_exif(first), sof2_segment()}), first},
        {"first of two", jpeg_file({app1_exif(first), dqt_segment(0), app1_exif(second), sof2_segment()}), first},
        {"prefix alone gives an empty block", jpeg_file({jfif_segment(), app1_exif({}), sof2_segment()}), Bytes{}},
        {"Exif prefix in another segment", jpeg_file({jfif_segment(), jpeg_segment(0xE2, concat({exif_prefix(), first}))}),
         std::nullopt},
        {"prefix without its zeros", jpeg_file({jpeg_segment(0xE1, concat({bytes_of("Exif  "), first}))}), std::nullopt},
        {"no EXIF", full_header_jpeg(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jpeg_exif_block(parsed(c.file)), c.expected);
    }
}

TEST(JpegIccProfile, JoinsTheSegmentsBySequenceNumber) {
    struct Case {
        const char* name;
        Bytes file;
        std::optional<Bytes> expected;
    };
    // Carries the tag and a sequence number but no count byte, so it is one byte short of a full
    // ICC header.
    const Bytes short_icc = jpeg_segment(0xE2, concat({bytes_of("ICC_PROFILE\0"sv), {1}}));
    // In "out of order" the sequence-2 segment comes first and two segments share sequence 1, so
    // the join gives AAA, then aaa, then BBB. A short segment spoils even a complete earlier
    // profile. Segments with headers only give nothing, and the ICC tag inside APP1 is not read.
    const Case cases[] = {
        // Equal sequence numbers keep their file order.
        {"out of order", jpeg_file({app2_icc(2, 2, bytes_of("BBB")), dqt_segment(0), app2_icc(1, 2, bytes_of("AAA")),
                                    app1_exif(camera_exif(6)), app2_icc(1, 2, bytes_of("aaa")), sof2_segment()}),
         bytes_of("AAAaaaBBB")},
        {"one segment", jpeg_file({jfif_segment(), app2_icc(1, 1, icc_profile()), sof2_segment()}), icc_profile()},
        {"a short segment spoils the profile", jpeg_file({app2_icc(1, 1, icc_profile()), short_icc, sof2_segment()}), std::nullopt},
        {"header-only segments make no profile", jpeg_file({app2_icc(1, 2, {}), app2_icc(2, 2, {}), sof2_segment()}),
         std::nullopt},
        {"the tag in another segment", jpeg_file({jpeg_segment(0xE1, icc_contents(1, 1, icc_profile())), sof2_segment()}),
         std::nullopt},
        {"no profile", full_header_jpeg(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jpeg_icc_profile(parsed(c.file)), c.expected);
    }
}

// ---- writing ------------------------------------------------------------------------------------

TEST(SetJpegMetadata, NewSegmentsGoFourthAndALargeProfileSplitsInReverse) {
    // At 70000 bytes the profile needs two APP2 segments. Each holds 65519 bytes: the 65535
    // allowed by the length field, less its own two bytes and the fourteen of the ICC header. So
    // one segment carries 65519 bytes and the other the remaining 4481.
    const Bytes big_icc = pattern(70000, 21);
    const Bytes exif = camera_exif(1);
    const Bytes file = jpeg_file({jfif_segment(), dqt_segment(0), dqt_segment(1), app1_exif(exif_block(true, {})),
                                  app2_icc(1, 1, bytes_of("old")), sof2_segment(), dht_segment()});
    JpegSegments jpeg = parsed(file);
    ASSERT_TRUE(set_jpeg_exif_block(jpeg, exif));
    ASSERT_TRUE(set_jpeg_icc_profile(jpeg, big_icc));
    const Bytes result = write_jpeg_segments(jpeg);

    std::size_t sos = 0;
    const auto segs = read_jpeg_segments(result, &sos);
    // The expected order fits each set first dropping its old segments and then inserting at the
    // fourth place of what remains. EXIF lands after the two DQT segments, then both ICC segments
    // land there ahead of it, with sequence 2 first.
    ASSERT_EQ(markers(segs), (std::vector<std::uint8_t>{0xE0, 0xDB, 0xDB, 0xE2, 0xE2, 0xE1, 0xC2, 0xC4}));
    EXPECT_EQ(segs[3].contents, icc_contents(2, 2, Bytes(big_icc.begin() + 65519, big_icc.end())));
    EXPECT_EQ(segs[4].contents, icc_contents(1, 2, Bytes(big_icc.begin(), big_icc.begin() + 65519)));
    EXPECT_EQ(segs[5].contents, concat({exif_prefix(), exif}));
    // The scan and every segment before the insertion point are untouched.
    EXPECT_EQ(Bytes(result.begin() + std::ptrdiff_t(sos), result.end()), jpeg_scan());
    // SOI plus the JFIF and both DQT segments, all before the insertion point and so copied
    // unchanged.
    const std::size_t kept = 2 + jfif_segment().size() + 2 * dqt_segment(0).size();
    EXPECT_EQ(Bytes(result.begin(), result.begin() + std::ptrdiff_t(kept)),
              Bytes(file.begin(), file.begin() + std::ptrdiff_t(kept)));
    // Read back, the blocks are the ones set.
    const JpegSegments again = parsed(result);
    EXPECT_EQ(jpeg_icc_profile(again), big_icc);
    EXPECT_EQ(jpeg_exif_block(again), exif);
}

TEST(SetJpegMetadata, ReplacesEveryOldBlockAndKeepsOtherApp1Segments) {
    const Bytes xmp = jpeg_segment(0xE1, bytes_of("http://ns.adobe.com/xap/1.0/\0<x/>"sv));
    const Bytes file = jpeg_file({jfif_segment(), app1_exif(camera_exif(6)), xmp, app2_icc(1, 2, bytes_of("a")),
                                  app1_exif(camera_exif(3)), app2_icc(2, 2, bytes_of("b")), sof2_segment()});
    JpegSegments jpeg = parsed(file);
    ASSERT_TRUE(set_jpeg_exif_block(jpeg, camera_exif(1)));
    ASSERT_TRUE(set_jpeg_icc_profile(jpeg, icc_profile()));
    // The container may move: the inserted contents move with it.
    const JpegSegments moved = std::move(jpeg);
    // Writing from the moved-to container checks that it owns the inserted contents and that they
    // still read correctly.
    const Bytes result = write_jpeg_segments(moved);
    const auto segs = read_jpeg_segments(result);
    // After the EXIF set, the segments are JFIF, XMP, the first old ICC segment, then the new EXIF
    // at the fourth place. The ICC set then drops both old ICC segments, which leaves the new EXIF
    // third, and inserts the new profile fourth, just before SOF2.
    ASSERT_EQ(markers(segs), (std::vector<std::uint8_t>{0xE0, 0xE1, 0xE1, 0xE2, 0xC2}));
    EXPECT_EQ(segs[1].contents, Bytes(xmp.begin() + 4, xmp.end()));
    EXPECT_EQ(segs[2].contents, concat({exif_prefix(), camera_exif(1)}));
    EXPECT_EQ(segs[3].contents, icc_contents(1, 1, icc_profile()));
}

TEST(SetJpegMetadata, AShortHeaderTakesTheNewSegmentsAtItsEnd) {
    // A header of one segment has fewer than four places, so each new segment goes at its end:
    // EXIF after SOF2, then ICC after EXIF.
    const Bytes file = jpeg_file({sof2_segment()});
    JpegSegments jpeg = parsed(file);
    ASSERT_TRUE(set_jpeg_exif_block(jpeg, camera_exif(1)));
    ASSERT_TRUE(set_jpeg_icc_profile(jpeg, icc_profile()));
    const Bytes result = write_jpeg_segments(jpeg);
    std::size_t sos = 0;
    const auto segs = read_jpeg_segments(result, &sos);
    EXPECT_EQ(markers(segs), (std::vector<std::uint8_t>{0xC2, 0xE1, 0xE2}));
    EXPECT_EQ(Bytes(result.begin() + std::ptrdiff_t(sos), result.end()), jpeg_scan());
    const JpegSegments again = parsed(result);
    EXPECT_EQ(jpeg_icc_profile(again), icc_profile());
    EXPECT_EQ(jpeg_exif_block(again), camera_exif(1));
}

TEST(SetJpegMetadata, BlocksTooLargeForTheirSegmentsLeaveTheFileAlone) {
    const Bytes file = full_header_jpeg();
    // One APP1 segment holds at most 65527 EXIF bytes.
    Bytes exif = exif_block(false, {});
    // One byte above the limit. The failed set must leave the parsed segments exactly as read, so
    // the file writes back unchanged.
    exif.resize(65528, 0);
    JpegSegments jpeg = parsed(file);
    EXPECT_FALSE(set_jpeg_exif_block(jpeg, exif));
    EXPECT_EQ(write_jpeg_segments(jpeg), file);
    exif.resize(65527);
    // The limit itself is accepted and reads back unchanged.
    ASSERT_TRUE(set_jpeg_exif_block(jpeg, exif));
    EXPECT_EQ(jpeg_exif_block(parsed(write_jpeg_segments(jpeg))), exif);

    // 255 APP2 segments hold at most 255 x 65519 profile bytes.
    Bytes profile = pattern(255 * 65519 + 1, 4);
    JpegSegments other = parsed(file);
    EXPECT_FALSE(set_jpeg_icc_profile(other, profile));
    EXPECT_EQ(write_jpeg_segments(other), file);
    profile.pop_back();
    ASSERT_TRUE(set_jpeg_icc_profile(other, profile));
    const Bytes result = write_jpeg_segments(other);
    const auto segs = read_jpeg_segments(result);
    // The five header segments plus 255 APP2 segments, which occupy index 3 onward.
    ASSERT_EQ(segs.size(), 5u + 255u);
    EXPECT_EQ(segs[3].contents[12], 255);  // sequence numbers count down from the fourth place
    EXPECT_EQ(segs[3].contents[13], 255);
    // The last of them, at index 257, carries sequence 1.
    EXPECT_EQ(segs[3 + 254].contents[12], 1);
    EXPECT_EQ(jpeg_icc_profile(parsed(result)), profile);
}
