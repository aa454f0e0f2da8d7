// UTF-8 text helpers: validity, repair, code points, trimming, case and rounding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (maximal-subpart rule).
std::string lossy_utf8(std::string_view bytes);

/// The first `max_chars` code points of valid UTF-8 text (the whole text when it is shorter).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

/// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

/// Decodes the code point at `pos` of valid UTF-8 text and advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

/// The text without leading and trailing White_Space characters.
std::string_view trim_unicode_white_space(std::string_view text);

/// A copy with the ASCII letters A to Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

/// Rounds to the nearest integer, halves away from zero (std::round semantics, named for intent).
double round_half_away(double value);
