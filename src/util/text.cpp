/*
 * Validates and repairs UTF-8 around sequence_length, which applies the well-formed byte ranges
 * (rejecting overlongs, surrogates and code points past U+10FFFF) and, on failure, reports how
 * long the maximal ill-formed subpart is. lossy_utf8 replaces each such subpart with one U+FFFD.
 * next_code_point decodes from the lead byte alone without checking continuation bytes;
 * utf8_prefix and the trimming functions walk text through it.
 */
#include "util/text.h"

#include <cmath>

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed.
// On an ill-formed start, `bad` receives the length of the maximal subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // E0 and F0 raise the first continuation's floor to exclude overlong forms, ED lowers its
        // ceiling to exclude surrogates, and F4 caps the result at U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5–FF and bare continuation bytes cannot start a sequence.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of input is ill-formed; bad keeps the count of bytes
        // matched so far.
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Trace E2 82 41: 0x82 passes and sets bad to 2, 0x41 fails, so E2 82 become one U+FFFD
        // and decoding resumes at 'A'.
        bad = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    // Length from the lead byte alone; a stray continuation byte 0x80–0xBF counts as 2.
    std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A sequence cut off at the end is shortened, so pos never passes the text's size.
    if (pos + n > text.size()) n = text.size() - pos;
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    pos += n;
    return c;
}

// Counts code points but returns bytes, never splitting a sequence; max_chars 0 gives an empty
// string.
std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0, count = 0;
    while (pos < text.size() && count < max_chars) {
        next_code_point(text, pos);
        ++count;
    }
    return std::string(text.substr(0, pos));
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_white_space(next_code_point(text, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        const char32_t c = next_code_point(text, pos);
        // end moves past each non-space code point only, so for "  ab " begin is 2, end is 4, and
        // the result is "ab".
        if (!is_unicode_white_space(c)) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// std::round rounds halves away from zero: 2.5 gives 3, and -2.5 gives -3.
double round_half_away(double value) { return std::round(value); }
