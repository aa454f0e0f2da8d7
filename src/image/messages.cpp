#include "image/messages.h"

#include <array>
#include <cerrno>

#include "util/text.h"

namespace {

// Texts that are already user messages; every fixed message and the detail form start with one.
constexpr std::array<std::string_view, 5> PASS_THROUGH_PREFIXES = {
    "无法", "没有", "图片", "文件不存在", "处理失败",
};

struct KeywordGroup {
    std::array<std::string_view, 4> keywords;  // unused slots stay empty
    std::string_view message;
};

// Tested in order on the lower-cased text; the first group with an occurrence decides.
constexpr std::array<KeywordGroup, 4> KEYWORD_GROUPS = {{
    {{"unsupported", "unrecognized", "unknown format"}, MSG_UNRECOGNIZED_FORMAT},
    {{"not found", "no such file", "os error 2"}, MSG_FILE_NOT_FOUND},
    {{"permission", "os error 13", "os error 1"}, MSG_NO_PERMISSION},
    {{"corrupt", "premature", "truncated", "invalid"}, MSG_IMAGE_DAMAGED},
}};

constexpr std::string_view OS_ERROR_WORD = "os error ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A keyword that ends in an error number only occurs where no further digit follows it.
bool contains_keyword(std::string_view text, std::string_view keyword) {
    const bool numbered = keyword.starts_with(OS_ERROR_WORD);
    for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
        const std::size_t end = at + keyword.size();
        if (!numbered || end == text.size() || !is_digit(text[end])) return true;
    }
    return false;
}

std::string friendly_from_valid(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (trimmed.empty()) return std::string(MSG_PROCESSING_FAILED);
    for (std::string_view prefix : PASS_THROUGH_PREFIXES) {
        if (trimmed.starts_with(prefix)) return std::string(trimmed);
    }
    const std::string lowered = ascii_lower(trimmed);
    for (const KeywordGroup& group : KEYWORD_GROUPS) {
        for (std::string_view keyword : group.keywords) {
            if (!keyword.empty() && contains_keyword(lowered, keyword)) return std::string(group.message);
        }
    }
    std::string out(MSG_PROCESSING_FAILED_DETAIL_PREFIX);
    out += utf8_prefix(trimmed, ERROR_DETAIL_MAX_CHARS);
    return out;
}

}  // namespace

std::string friendly_error_message(std::string_view text) {
    // A library text with stray bytes is repaired first, so the message is always UTF-8.
    if (!is_valid_utf8(text)) return friendly_from_valid(lossy_utf8(text));
    return friendly_from_valid(text);
}

std::string io_error_message(int error_number) {
    if (error_number == ENOENT) return std::string(MSG_FILE_NOT_FOUND);
    if (error_number == EACCES || error_number == EPERM) return std::string(MSG_NO_PERMISSION);
    return friendly_error_message(io_error_text(error_number));
}

std::string user_message(const Error& error) {
    switch (error.kind) {
        case ErrorKind::UnrecognizedFormat: return std::string(MSG_UNRECOGNIZED_FORMAT);
        case ErrorKind::UnreadableImage: return std::string(MSG_UNREADABLE_IMAGE);
        case ErrorKind::TooLarge: return std::string(MSG_IMAGE_TOO_LARGE);
        case ErrorKind::OutOfMemory: return friendly_error_message(MEMORY_LIMIT_EXCEEDED);
        case ErrorKind::Failed: return std::string(MSG_PROCESSING_FAILED);
        case ErrorKind::Io: return io_error_message(error.os_error);
        case ErrorKind::Library: break;
    }
    return friendly_error_message(error.detail);
}
