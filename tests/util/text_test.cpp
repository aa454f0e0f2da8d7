/*
 * Tests the UTF-8 and number helpers: checking validity, lossy conversion that puts U+FFFD in
 * place of ill-formed input, prefixes and trimming measured in code points, stepping through code
 * points one by one, lowercasing ASCII only, and rounding halves away from zero.
 */
#include <gtest/gtest.h>

#include "util/text.h"

TEST(Utf8, LossyReplacesEveryIllFormedSequence) {
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A lone bad byte becomes one replacement and its neighbours stay as they are.
    EXPECT_EQ(lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");  // truncated three-byte sequence: one replacement
    // Each byte of this sequence is replaced on its own, unlike the truncated sequence above,
    // which gives a single replacement.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(lossy_utf8("岚拓"), "岚拓");
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
    EXPECT_TRUE(is_valid_utf8("×"));
}

TEST(Utf8, PrefixCountsCodePoints) {
    // The count is in code points and not bytes: 3 keeps both three-byte characters and one ASCII
    // letter.
    EXPECT_EQ(utf8_prefix("岚拓abc", 3), "岚拓a");
    EXPECT_EQ(utf8_prefix("岚拓abc", 4), "岚拓ab");
    EXPECT_EQ(utf8_prefix("岚拓abc", 5), "岚拓abc");  // five code points in nine bytes
    // White space from outside ASCII (the ideographic and no-break spaces) is trimmed from both
    // ends, but the space between x and y stays.
    EXPECT_EQ(trim_unicode_white_space("\u3000 x y\t\u00A0"), "x y");
    EXPECT_EQ(trim_unicode_white_space(" \u3000 "), "");
}

// The expected lossy forms give the number of replacements: a sequence cut short gives one, while
// bytes that can never start a well-formed sequence (above the maximum, overlong) give one each.
TEST(Utf8, ValidityAtTheEdges) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"", true, ""},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                  // U+10FFFF
        {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},         // above U+10FFFF
        {"\xE0\x80\xAF", false, "\uFFFD\uFFFD\uFFFD"},                   // overlong
        {"\xF0\x9F\x98" "A", false, "\uFFFD" "A"},                       // truncated, then ASCII
        {"\xC3", false, "\uFFFD"},                                       // truncated at the end
        {"\xF5\x80", false, "\uFFFD\uFFFD"},
        {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},                          // U+D7FF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    }
}

TEST(Utf8, CodePointsAndCase) {
    // One code point of each encoded length: 1, 2, 3 and 4 bytes.
    const std::string out = "a\xC3\xA9\xE7\x95\x8C\xF0\x9F\x98\x80";
    // Checks that the hand-written bytes match the escaped literal, so the test relies on UTF-8 as
    // the execution character set.
    EXPECT_EQ(out, "a\u00E9\u754C\U0001F600");
    // next_code_point moves pos past each sequence it decodes; after the four calls pos has moved
    // through all 10 bytes.
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(out, pos), U'a');
    EXPECT_EQ(next_code_point(out, pos), U'\u00E9');
    EXPECT_EQ(next_code_point(out, pos), U'\u754C');
    EXPECT_EQ(next_code_point(out, pos), U'\U0001F600');
    EXPECT_EQ(pos, out.size());
    EXPECT_EQ(utf8_prefix(out, 0), "");
    // A count beyond the four code points returns the whole string.
    EXPECT_EQ(utf8_prefix(out, 10), out);
    // Only A to Z are lowered; the accented letter and the fullwidth A stay as they are.
    EXPECT_EQ(ascii_lower("AbZ\u00C9\uFF21"), "abz\u00C9\uFF21");
    EXPECT_FALSE(is_unicode_white_space(U'\u200B'));  // zero-width space is not White_Space
    // U+200B is not White_Space, so trimming keeps it even at the start.
    EXPECT_EQ(trim_unicode_white_space("\u200Bx"), "\u200Bx");
}

TEST(Rounding, HalvesAwayFromZero) {
    EXPECT_EQ(round_half_away(2.5), 3.0);
    EXPECT_EQ(round_half_away(99.5), 100.0);
    EXPECT_EQ(round_half_away(-2.5), -3.0);
    EXPECT_EQ(round_half_away(2.49), 2.0);
    // This is the largest double below 0.5; adding 0.5 to it rounds up to 1.0 in double
    // arithmetic, so a floor(x + 0.5) method would give 1 here instead of 0.
    EXPECT_EQ(round_half_away(0.49999999999999994), 0.0);
}
