// Per-file processing: load, resize, flatten, encode, carry metadata, name, write or keep the input.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/image.h"
#include "app/records.h"
#include "app/settings.h"

inline constexpr std::string_view MSG_FIRST_FRAME_ONLY = "仅处理动图首帧";
inline constexpr std::string_view MSG_SKIPPED_EXISTING = "同名文件已存在，已跳过";
inline constexpr std::string_view MSG_INPUT_KEPT = "已保留原文件（重新编码体积更大）";
inline constexpr std::string_view MSG_CANCELLED = "已取消";

/// The batch's set of reserved output path keys and its "reserved paths" lock.
struct ReservedPaths {
    std::mutex lock;
    std::set<std::string> keys;
};

/// Turns one task into its complete, stamped result; never fails.
FileResult process_one(const BatchTask& task, const Settings& settings, std::uint64_t index,
                       ReservedPaths& reserved);

/// Copies a kept input to its output name (content and permission bits) through a temporary file;
/// copying a file onto itself is a success without copying; with `replace` false an existing file
/// is never replaced. The error is the user message.
std::expected<void, std::string> copy_original(const std::filesystem::path& input,
                                               const std::filesystem::path& destination, bool replace = true);

/// Writes the bytes to `destination` through a temporary file in its directory, renamed into place;
/// with `replace` false an existing file is never replaced. The error is the user message.
std::expected<void, std::string> write_output_file(const std::filesystem::path& destination,
                                                   std::span<const std::uint8_t> bytes, bool replace);

/// Creates the directory and every missing ancestor (mode 0777, umask applied); an existing
/// directory is a success. The error is the user message.
std::expected<void, std::string> create_output_directories(const std::filesystem::path& dir);

/// The output format for a setting ("auto" follows the loaded format) and a loaded format name.
std::string choose_output_format(std::string_view setting, std::string_view loaded_format);

/// The file extension of an output format ("jpg" for "jpeg").
std::string_view output_extension(std::string_view format);

/// The byte budget of the target mode: targetKb x 1024, at least 1024.
std::uint64_t target_byte_budget(std::uint32_t target_kb);

/// The message of a missed byte budget for output of this length.
std::string target_missed_message(std::uint64_t length);
