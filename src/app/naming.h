// Output file names: the directory, the template, sanitising, and the conflict policies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "app/settings.h"

inline constexpr std::size_t FILE_NAME_MAX_CHARS = 180;
inline constexpr unsigned RENAME_MAX_NUMBER = 9999;
/// Given when every rename candidate up to RENAME_MAX_NUMBER is taken.
inline constexpr std::string_view MSG_NAMES_EXHAUSTED = "无法生成输出文件名：同名文件已达 9999 个";

/// What the naming of one batch keeps: the output path keys handed out, where the counter of each
/// numbered name stands, and the batch's inputs, which no output may take.
struct NameBook {
    std::set<std::string> reserved;                       ///< path keys handed out in this batch
    std::map<std::string, unsigned> next_number;          ///< per numbered name, spelled exactly: the next counter to test
    std::set<std::string> input_keys;                     ///< path keys of the batch's inputs
    std::set<std::pair<dev_t, ino_t>> input_files;        ///< the inputs' device and inode numbers
};

/// A fresh book for a batch of these inputs (their device and inode numbers are read now).
NameBook new_name_book(const std::vector<std::filesystem::path>& inputs);

struct NamingRequest {
    std::filesystem::path input_path;
    std::filesystem::path root;
    std::string ext;  ///< "jpg", "png", "webp", "avif" or "tiff"
    const Settings& settings;
    NameBook& book;  ///< the batch's; the caller holds its lock
    std::uint64_t index = 1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// The output path, already reserved; nothing when the policy "skip" applies; the error is the
/// user message when every rename candidate is taken. Never hands out a reserved key twice, and
/// never a path of one of the batch's inputs.
std::expected<std::optional<std::filesystem::path>, std::string> resolve_output_path(const NamingRequest& request);

/// A file name without separators, control or reserved characters; never empty, at most 180 chars.
std::string sanitize_file_name(std::string_view text);

/// The lexical key under which two paths count as the same file (normalised, ASCII lower-cased;
/// bytes that are not UTF-8 are kept as they are, so such names stay apart).
std::string path_key(const std::filesystem::path& path);
