#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fmt/exif.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // a SHORT sits in the first two value bytes
};

void put16(Bytes& out, bool little, std::uint32_t v) {
    if (little) {
        out.push_back(v & 0xFF), out.push_back(v >> 8 & 0xFF);
    } else {
        out.push_back(v >> 8 & 0xFF), out.push_back(v & 0xFF);
    }
}

void put32(Bytes& out, bool little, std::uint32_t v) {
    put16(out, little, little ? v & 0xFFFF : v >> 16);
    put16(out, little, little ? v >> 16 : v & 0xFFFF);
}

// A TIFF header followed at offset 8 by IFD0 with these entries.
Bytes tiff_block(bool little, const std::vector<Entry>& entries) {
    Bytes out;
    out.push_back(little ? 'I' : 'M');
    out.push_back(little ? 'I' : 'M');
    put16(out, little, 42);
    put32(out, little, 8);
    put16(out, little, static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        put16(out, little, e.tag);
        put16(out, little, e.type);
        put32(out, little, e.count);
        if (e.type == 3) {
            put16(out, little, e.value);
            put16(out, little, 0);
        } else {
            put32(out, little, e.value);
        }
    }
    put32(out, little, 0);  // no next IFD
    return out;
}

Bytes orientation_block(bool little, std::uint32_t value) {
    return tiff_block(little, {{271, 2, 4, 0}, {274, 3, 1, value}, {282, 5, 1, 0}});
}

Bytes with_prefix(Bytes block) {
    static const Bytes prefix = {'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.begin(), prefix.begin(), prefix.end());
    return block;
}

}  // namespace

TEST(ExifOrientation, ReadsEveryValueInBothByteOrdersWithOrWithoutPrefix) {
    for (bool little : {true, false})
        for (std::uint32_t value = 1; value <= 8; ++value) {
            SCOPED_TRACE(testing::Message() << (little ? "II " : "MM ") << value);
            EXPECT_EQ(exif_orientation(orientation_block(little, value)), static_cast<int>(value));
            EXPECT_EQ(exif_orientation(with_prefix(orientation_block(little, value))), static_cast<int>(value));
        }
}

TEST(ExifOrientation, OddValuesAndMalformedBlocksGiveOne) {
    Bytes bad_order = orientation_block(true, 6);
    bad_order[1] = 'M';
    Bytes bad_magic = orientation_block(false, 6);
    bad_magic[3] = 43;
    Bytes far_ifd = orientation_block(true, 6);
    far_ifd[4] = far_ifd[5] = far_ifd[6] = far_ifd[7] = 0xFF;  // IFD offset 0xFFFFFFFF
    Bytes ifd_at_end = orientation_block(true, 6);
    ifd_at_end[4] = static_cast<std::uint8_t>(ifd_at_end.size() - 1);
    ifd_at_end[5] = ifd_at_end[6] = ifd_at_end[7] = 0;
    Bytes huge_count = tiff_block(true, {{271, 2, 4, 0}});
    huge_count[8] = huge_count[9] = 0xFF;  // 65535 entries claimed, one present, no orientation

    struct Case {
        const char* name;
        Bytes block;
    };
    const Case cases[] = {
        {"value 0", orientation_block(true, 0)},
        {"value 9", orientation_block(true, 9)},
        {"value 0xFFFF", orientation_block(false, 0xFFFF)},
        {"LONG instead of SHORT", tiff_block(true, {{274, 4, 1, 6}})},
        {"count 2", tiff_block(true, {{274, 3, 2, 6}})},
        {"no orientation entry", tiff_block(true, {{271, 2, 4, 0}, {282, 5, 1, 0}})},
        {"empty", {}},
        {"prefix only", with_prefix({})},
        {"short header", {'I', 'I', 42, 0, 8}},
        {"byte order IM", bad_order},
        {"magic 43", bad_magic},
        {"IFD offset beyond the end", far_ifd},
        {"IFD offset at the last byte", ifd_at_end},
        {"entry count beyond the end", huge_count},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exif_orientation(c.block), 1);
    }
}

TEST(ExifOrientation, EveryTruncationIsReadSafely) {
    for (bool little : {true, false}) {
        const Bytes full = with_prefix(orientation_block(little, 8));
        // prefix 6 + header 8 + count 2 + first entry 12 + orientation entry 12
        const std::size_t orientation_entry_end = 6 + 8 + 2 + 12 + 12;
        for (std::size_t n = 0; n <= full.size(); ++n) {
            SCOPED_TRACE(n);
            const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(exif_orientation(cut), n >= orientation_entry_end ? 8 : 1);
        }
    }
}

TEST(ExifOrientation, RandomDamageNeverLeavesTheRange) {
    std::mt19937 random(12345);
    const Bytes base = orientation_block(true, 3);
    for (int round = 0; round < 20000; ++round) {
        Bytes block = base;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) block[random() % block.size()] = static_cast<std::uint8_t>(random());
        block.resize(random() % (block.size() + 1));
        const int value = exif_orientation(block);
        ASSERT_GE(value, 1);
        ASSERT_LE(value, 8);
    }
}
