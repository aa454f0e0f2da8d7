/*
 * Tests the EXIF helpers on blocks built in memory. exif_orientation reads the orientation tag
 * (274) from the first IFD and gives 1 for anything invalid. reset_exif_orientation rewrites that
 * value to 1 in place, and exif_payload strips at most one six-byte prefix after checking the TIFF
 * header. Each runs in both byte orders, with and without the prefix, and on every truncation; the
 * reader and the writer also run on random damage, to show that no input reads or writes outside
 * the block.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "fmt/exif.h"
#include "support.h"

using namespace std::literals;
using namespace test_support;

namespace {

// Passed as the big_endian argument and named after the TIFF byte-order marks.
constexpr bool II = false, MM = true;

// Orientation as the second of three IFD0 entries, between a text and a rational entry.
Bytes orientation_block(bool big_endian, std::uint16_t value) {
    // Tag 271 is an ASCII entry of count 4 and tag 282 a RATIONAL. The orientation entry therefore
    // sits at index 1, and the reader must step over one entry to reach it.
    return exif_block(big_endian, {ifd_entry(big_endian, 271, 2, 4, 0), orientation_entry(big_endian, value),
                                   ifd_entry(big_endian, 282, 5, 1, 0)});
}

// Puts the six-byte prefix that may precede the TIFF header in front of the block.
Bytes with_prefix(const Bytes& block) { return concat({exif_prefix(), block}); }

// Takes the block by value, so each call resets a copy and the caller keeps the original bytes for
// comparison.
Bytes reset(Bytes block) {
    reset_exif_orientation(block);
    return block;
}

}  // namespace

// ---- exif_orientation -------------------------------------------------------------------------

TEST(ExifOrientation, ReadsEveryValueInBothByteOrdersWithOrWithoutPrefix) {
    for (bool big_endian : {II, MM})
        for (std::uint16_t value = 1; value <= 8; ++value) {
            SCOPED_TRACE(testing::Message() << (big_endian ? "MM " : "II ") << value);
            EXPECT_EQ(exif_orientation(orientation_block(big_endian, value)), value);
            EXPECT_EQ(exif_orientation(with_prefix(orientation_block(big_endian, value))), value);
        }
}

TEST(ExifOrientation, OddValuesAndMalformedBlocksGiveOne) {
    Bytes bad_order = orientation_block(II, 6);
    // Byte order "IM" mixes the two marks.
    bad_order[1] = 'M';
    Bytes bad_magic = orientation_block(MM, 6);
    // Magic 43 instead of 42, stored in MM order at byte 3.
    bad_magic[3] = 43;
    Bytes far_ifd = orientation_block(II, 6);
    far_ifd[4] = far_ifd[5] = far_ifd[6] = far_ifd[7] = 0xFF;  // IFD offset 0xFFFFFFFF
    Bytes ifd_at_end = orientation_block(II, 6);
    // The IFD offset points at the last byte, so the two-byte entry count cannot be read.
    ifd_at_end[4] = static_cast<std::uint8_t>(ifd_at_end.size() - 1);
    ifd_at_end[5] = ifd_at_end[6] = ifd_at_end[7] = 0;
    Bytes huge_count = exif_block(II, {ifd_entry(II, 271, 2, 4, 0)});
    huge_count[8] = huge_count[9] = 0xFF;  // 65535 entries claimed, one present, no orientation

    struct Case {
        const char* name;
        Bytes block;
    };
    // Every case must give 1. "LONG past 8" holds 0x10006, whose low 16 bits are 6, so the whole
    // 32-bit value must be read and rejected. Signed values below zero and counts other than 1 are
    // rejected too. Only IFD0 is searched, and only one prefix is stripped.
    const Case cases[] = {
        {"value 0", orientation_block(II, 0)},
        {"value 9", orientation_block(II, 9)},
        {"value 0xFFFF", orientation_block(MM, 0xFFFF)},
        {"RATIONAL instead of an integer", exif_block(II, {ifd_entry(II, 274, 5, 1, 6)})},
        {"SSHORT below zero", exif_block(MM, {ifd_entry(MM, 274, 8, 1, 0xFFFA)})},
        {"SLONG below zero", exif_block(II, {ifd_entry(II, 274, 9, 1, 0xFFFFFFFA)})},
        {"LONG past 8", exif_block(II, {ifd_entry(II, 274, 4, 1, 0x10006)})},
        {"count 2", exif_block(II, {ifd_entry(II, 274, 3, 2, 6)})},
        {"no orientation entry", exif_block(II, {ifd_entry(II, 271, 2, 4, 0), ifd_entry(II, 282, 5, 1, 0)})},
        {"only in IFD1", exif_block(II, {ifd_entry(II, 256, 3, 1, 8)}, {orientation_entry(II, 6)})},
        {"empty", {}},
        {"prefix only", exif_prefix()},
        {"prefix twice", with_prefix(with_prefix(orientation_block(II, 6)))},
        {"short header", {'I', 'I', 42, 0, 8}},
        {"byte order IM", bad_order},
        {"magic 43", bad_magic},
        {"IFD offset beyond the end", far_ifd},
        {"IFD offset at the last byte", ifd_at_end},
        {"entry count beyond the end", huge_count},
        {"text", bytes_of("hello world!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exif_orientation(c.block), 1);
    }
}

TEST(ExifOrientation, OnlyTheFirstOrientationEntryCounts) {
    // With two orientation entries the first one decides, whether it is SHORT or LONG.
    EXPECT_EQ(exif_orientation(exif_block(MM, {orientation_entry(MM, 8), orientation_entry(MM, 3)})), 8);
    EXPECT_EQ(exif_orientation(exif_block(II, {ifd_entry(II, 274, 4, 1, 6), orientation_entry(II, 3)})), 6);
    // A first entry of a type that holds no integer hides a good one behind it.
    EXPECT_EQ(exif_orientation(exif_block(II, {ifd_entry(II, 274, 5, 1, 6), orientation_entry(II, 3)})), 1);
}

// Cameras store the orientation as SHORT mostly, but some as LONG or a signed type (a Panasonic
// body writes SLONG): every integer type of count 1 is read.
TEST(ExifOrientation, IsReadFromEveryIntegerType) {
    // Types 3, 4, 8 and 9 are SHORT, LONG, SSHORT and SLONG.
    for (bool big_endian : {II, MM})
        for (std::uint16_t type : {3, 4, 8, 9}) {
            SCOPED_TRACE(testing::Message() << (big_endian ? "MM" : "II") << " type " << type);
            EXPECT_EQ(exif_orientation(exif_block(big_endian, {ifd_entry(big_endian, 274, type, 1, 6)})), 6);
            EXPECT_EQ(exif_orientation(with_prefix(exif_block(big_endian, {ifd_entry(big_endian, 274, type, 1, 8)}))),
                      8);
        }
}

TEST(ExifOrientation, EveryTruncationIsReadSafely) {
    for (bool big_endian : {II, MM}) {
        const Bytes full = with_prefix(orientation_block(big_endian, 8));
        // prefix 6 + header 8 + count 2 + first entry 12 + orientation entry 12
        const std::size_t orientation_entry_end = 6 + 8 + 2 + 12 + 12;
        // A cut anywhere before byte 40 loses part of the orientation entry and gives 1. The
        // RATIONAL entry after it and the next-IFD offset are not needed to read 8.
        for (std::size_t n = 0; n <= full.size(); ++n) {
            SCOPED_TRACE(n);
            const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(exif_orientation(cut), n >= orientation_entry_end ? 8 : 1);
        }
    }
}

TEST(ExifOrientation, RandomDamageNeverLeavesTheRange) {
    // The fixed seed keeps the 20000 rounds reproducible.
    std::mt19937 random(12345);
    const Bytes base = orientation_block(II, 3);
    for (int round = 0; round < 20000; ++round) {
        Bytes block = base;
        const int flips = 1 + static_cast<int>(random() % 4);
        // One to four bytes are overwritten with random values, then the block is cut to a random
        // length from 0 to its full size.
        for (int i = 0; i < flips; ++i) block[random() % block.size()] = static_cast<std::uint8_t>(random());
        block.resize(random() % (block.size() + 1));
        const int value = exif_orientation(block);
        ASSERT_GE(value, 1);
        ASSERT_LE(value, 8);
        reset_exif_orientation(block);  // never writes outside the block
        // After a reset the value must still be in range. No particular value is required, because
        // the damage may hide the entry.
        ASSERT_GE(exif_orientation(block), 1);
    }
}

// ---- reset_exif_orientation -------------------------------------------------------------------

TEST(ResetExifOrientation, RewritesOnlyTheFirstEntryOfIfd0InItsOwnType) {
    // camera_exif(6) puts the orientation at entry index 1, as exif_value_offset(1) in the cases
    // shows.
    Bytes cut = camera_exif(6);
    // 33 bytes: header 8, count 2, the first entry 12, and 11 of the orientation entry's 12 bytes.
    cut.resize(8 + 2 + 12 + 11);  // the orientation entry cut off by the end of the block
    Bytes bad_offset = exif_block(II, {orientation_entry(II, 6)});
    // The IFD0 offset, in II order, becomes 0xF0 = 240, which is beyond the block.
    bad_offset[4] = 0xF0;
    struct Case {
        const char* name;
        Bytes exif;
        std::optional<std::size_t> changed_at;  // offset of the value bytes that become 1
        // The block's byte order decides which value byte receives the 1.
        bool big_endian;
        std::size_t width = 2;                  // how many value bytes the type takes
    };
    // A reset writes 1 even when the value is already 1 or lies outside 1..8, and it writes in the
    // entry's own width for LONG, SLONG and SSHORT. RATIONAL, count 2, orientation only in IFD1,
    // an entry missing its last byte, a bad IFD0 offset, no entries and non-TIFF input all leave
    // the block unchanged.
    const Case cases[] = {
        {"II orientation 6", camera_exif(6), exif_value_offset(1), II},
        {"MM orientation 8", exif_block(MM, {orientation_entry(MM, 8)}), exif_value_offset(0), MM},
        {"value already 1", exif_block(MM, {orientation_entry(MM, 1)}), exif_value_offset(0), MM},
        {"value outside 1..8", exif_block(II, {orientation_entry(II, 0xFFFF)}), exif_value_offset(0), II},
        {"second match untouched", exif_block(II, {orientation_entry(II, 6), orientation_entry(II, 3)}),
         exif_value_offset(0), II},
        {"LONG type", exif_block(MM, {ifd_entry(MM, 274, 4, 1, 8)}), exif_value_offset(0), MM, 4},
        {"SLONG type", exif_block(II, {ifd_entry(II, 274, 9, 1, 6)}), exif_value_offset(0), II, 4},
        {"SSHORT type", exif_block(MM, {ifd_entry(MM, 274, 8, 1, 6)}), exif_value_offset(0), MM, 2},
        {"RATIONAL type", exif_block(MM, {ifd_entry(MM, 274, 5, 1, 8)}), std::nullopt, MM},
        {"count 2", exif_block(II, {ifd_entry(II, 274, 3, 2, 6)}), std::nullopt, II},
        {"only in IFD1", exif_block(II, {ifd_entry(II, 256, 3, 1, 8)}, {orientation_entry(II, 6)}), std::nullopt, II},
        {"entry cut off", cut, std::nullopt, II},
        {"IFD0 offset beyond the block", bad_offset, std::nullopt, II},
        {"no entries", exif_block(MM, {}), std::nullopt, MM},
        {"not a TIFF block", bytes_of("plain text, twelve+ bytes"), std::nullopt, II},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected = c.exif;
        // For width 4 the value bytes become 00 00 00 01 in MM order and 01 00 00 00 in II order.
        if (c.changed_at) {
            // The value's bytes in its own size and the block's order; the other value bytes stay.
            for (std::size_t i = 0; i < c.width; ++i)
                expected[*c.changed_at + i] = (c.big_endian ? i == c.width - 1 : i == 0) ? 1 : 0;
        }
        EXPECT_EQ(reset(c.exif), expected);
        // Behind the prefix the same bytes change, and the prefix stays.
        EXPECT_EQ(reset(with_prefix(c.exif)), with_prefix(expected));
    }
}

TEST(ResetExifOrientation, EveryValueReadsOneAfterwards) {
    for (bool big_endian : {II, MM})
        for (std::uint16_t value = 0; value <= 9; ++value) {
            SCOPED_TRACE(testing::Message() << (big_endian ? "MM " : "II ") << value);
            // Values 0 and 9 are included, because the reset applies even to values the reader
            // rejects.
            EXPECT_EQ(exif_orientation(reset(orientation_block(big_endian, value))), 1);
            EXPECT_EQ(exif_orientation(reset(with_prefix(orientation_block(big_endian, value)))), 1);
        }
}

TEST(ResetExifOrientation, EveryTruncationIsWrittenSafely) {
    const Bytes full = with_prefix(orientation_block(MM, 8));
    for (std::size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        const Bytes after = reset(cut);
        // A reset never grows or shrinks the block.
        ASSERT_EQ(after.size(), n);
        // Only the orientation value may change, and only when the whole entry is inside.
        const std::size_t value_at = 6 + exif_value_offset(1);
        for (std::size_t i = 0; i < n; ++i)
            if (i != value_at && i != value_at + 1) {
                EXPECT_EQ(after[i], cut[i]) << i;
            }
        // 40 bytes = prefix 6 + header 8 + count 2 + two 12-byte entries. Only from this length on
        // is the whole orientation entry present.
        if (n >= 6 + 8 + 2 + 24) {
            EXPECT_EQ(exif_orientation(after), 1);
        } else {
            EXPECT_EQ(after, cut);
        }
    }
}

// ---- exif_payload -----------------------------------------------------------------------------

TEST(ExifPayload, AcceptsOnlyTiffHeadersAfterOnePrefix) {
    // Blocks with no entries are enough, since only the header is checked.
    const Bytes mm = exif_block(MM, {});
    const Bytes ii = exif_block(II, {});
    struct Case {
        const char* name;
        Bytes input;
        std::optional<Bytes> expected;
    };
    // The result is the bytes after at most one prefix. They are returned only if they start with
    // an 8-byte header whose two order bytes agree and whose magic 42 is stored in that order. The
    // IFD offset is not followed.
    const Case cases[] = {
        {"prefix then MM", with_prefix(mm), mm},
        {"bare II", ii, ii},
        {"bare 8-byte II header", {0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0}, Bytes{0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0}},
        // The IFD offset is not followed: a header is all it takes.
        {"IFD0 beyond the block", {0x4D, 0x4D, 0x00, 0x2A, 0xFF, 0, 0, 0}, Bytes{0x4D, 0x4D, 0x00, 0x2A, 0xFF, 0, 0, 0}},
        {"prefix twice", with_prefix(with_prefix(mm)), std::nullopt},
        {"7-byte II", {0x49, 0x49, 0x2A, 0x00, 8, 0, 0}, std::nullopt},
        {"prefix then 7 bytes", concat({exif_prefix(), {0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0}}), std::nullopt},
        {"wrong magic order", {0x49, 0x49, 0x00, 0x2A, 8, 0, 0, 0}, std::nullopt},
        {"mixed byte order", {0x49, 0x4D, 0x2A, 0x00, 8, 0, 0, 0}, std::nullopt},
        {"prefix without zeros", concat({bytes_of("Exif  "), ii}), std::nullopt},
        {"just the prefix", exif_prefix(), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exif_payload(c.input), c.expected);
    }
}

TEST(ExifPayload, EveryTruncationIsReadSafely) {
    const Bytes full = with_prefix(camera_exif(6));
    for (std::size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        const auto payload = exif_payload(cut);
        // A payload exists from 14 bytes on (six of prefix and eight of header), even though the
        // IFD behind the header is cut.
        ASSERT_EQ(payload.has_value(), n >= 6 + 8);
        if (payload) {
            // The payload is everything after the 6-byte prefix, truncated bytes included.
            EXPECT_EQ(*payload, Bytes(cut.begin() + 6, cut.end()));
        }
    }
}
