/*
 * Checks that the UTF-8 helpers turn ill-formed bytes into U+FFFD and measure, cut and trim by
 * code point, not by byte.
 */
#include <gtest/gtest.h>

#include "text.h"

TEST(Utf8, LossyReplacesEveryIllFormedSequence) {
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");  // truncated three-byte sequence: one replacement
    // Unlike the truncated sequence above, each of the three bytes gets its own replacement.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(lossy_utf8("岚拓"), "岚拓");
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
    EXPECT_TRUE(is_valid_utf8("×"));
}

TEST(Utf8, PrefixCountsCodePoints) {
    EXPECT_EQ(utf8_prefix("岚拓abc", 3), "岚拓a");
    EXPECT_EQ(utf8_length("岚拓abc"), 5u);
    EXPECT_EQ(trim_unicode_white_space("\u3000 x y\t\u00A0"), "x y");
    EXPECT_EQ(trim_unicode_white_space(" \u3000 "), "");
}
