// UTF-8 text helpers shared by the messages, the settings reader, the naming and the command line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

/// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (maximal-subpart rule).
std::string lossy_utf8(std::string_view bytes);

/// A file-system path as text for records and lines; invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

/// The first `max_chars` code points of valid UTF-8 text (the whole text when it is shorter).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

/// The number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

/// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

/// Decodes the code point at `pos` of valid UTF-8 text and advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

/// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t c);

/// The text without leading and trailing White_Space characters.
std::string_view trim_unicode_white_space(std::string_view text);

/// A copy with the ASCII letters A to Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

/// Rounds to the nearest integer, halves away from zero (std::round semantics, named for intent).
double round_half_away(double value);
