// The fixed user messages of the image pipeline, and the one place where an error becomes user words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

inline constexpr std::string_view MSG_UNRECOGNIZED_FORMAT = "无法识别图片格式";
inline constexpr std::string_view MSG_UNREADABLE_IMAGE = "无法识别图片（文件可能已损坏）";
inline constexpr std::string_view MSG_IMAGE_TOO_LARGE = "图片尺寸过大，超过处理上限";
inline constexpr std::string_view MSG_FILE_NOT_FOUND = "文件不存在或已被移动";
inline constexpr std::string_view MSG_NO_PERMISSION = "没有读写权限";
inline constexpr std::string_view MSG_IMAGE_DAMAGED = "图片已损坏或格式不完整";
inline constexpr std::string_view MSG_PROCESSING_FAILED = "处理失败";
/// The detail form is this prefix followed by the first ERROR_DETAIL_MAX_CHARS code points of the text.
inline constexpr std::string_view MSG_PROCESSING_FAILED_DETAIL_PREFIX = "处理失败：";
inline constexpr std::size_t ERROR_DETAIL_MAX_CHARS = 120;
/// The text behind every allocation failure; worded into the detail form.
inline constexpr std::string_view MEMORY_LIMIT_EXCEEDED = "Memory limit exceeded";

/// The user message of an error: the fixed message of its kind, or its text worded by
/// friendly_error_message. Never fails.
std::string user_message(const Error& error);

/// Words any error text as a fixed message or the detail form; never fails, idempotent.
std::string friendly_error_message(std::string_view text);

/// Words an I/O failure: ENOENT, EACCES/EPERM by kind, anything else through friendly_error_message.
std::string io_error_message(int error_number);
