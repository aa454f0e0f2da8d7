// The fixed user messages of the image pipeline and the mappers that word every failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
/// The error text of a buffer that may not or cannot be allocated; worded into the detail form.
inline constexpr std::string_view MEMORY_LIMIT_EXCEEDED = "Memory limit exceeded";
/// The result message of an input whose extension is not supported (or whose inspection failed silently).
inline constexpr std::string_view MSG_UNSUPPORTED_FORMAT = "不支持的格式";

/// Words any error text as a fixed message or the detail form; never fails, idempotent.
std::string friendly_error_message(std::string_view text);

/// The system's description of an error number followed by " (os error N)".
std::string io_error_text(int error_number);

/// Words an I/O failure: ENOENT, EACCES/EPERM by kind, anything else through friendly_error_message.
std::string io_error_message(int error_number);

/// Words a failure that carries its own text instead of an error number (short read, bad data).
std::string io_error_message(int error_number, std::string_view text);

/// Words a palette-quantiser failure (a liq_error code) by its name.
std::string map_quantize_error(int liq_error_code);

/// The name of a liq_error code as the quantiser calls it ("QUALITY_TOO_LOW", ...).
std::string_view quantize_error_name(int liq_error_code);

/// Words a PNG encoder failure from its display text.
std::string map_display_error(std::string_view display_text);
