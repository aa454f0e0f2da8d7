// Input discovery (named files and walked directories) and their inspection on up to 8 threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

/// Most inspection workers that run at once.
inline constexpr std::size_t INSPECT_MAX_WORKERS = 8;

/// The result message of an input whose extension is not supported (or whose inspection failed silently).
inline constexpr std::string_view MSG_UNSUPPORTED_FORMAT = "不支持的格式";

/// What inspection learnt of one file found.
struct JobRecord {
    std::string id;        ///< the batch's clock and the file's discovery index, "{ms}-{index}"
    std::string path;      ///< the file's path as text (U+FFFD for bytes that are not UTF-8)
    std::string root;      ///< the named directory it was found under (the file's parent when named itself)
    std::string message;   ///< the user message of a failed probe
    std::uint64_t size = 0;
    std::uint32_t width = 0;   ///< displayed size
    std::uint32_t height = 0;
    bool ok = false;           ///< the probe succeeded
    std::filesystem::path file;      ///< the file's path as the file system knows it
    std::filesystem::path root_dir;  ///< its root as the file system knows it
};

/// Expands the inputs (regular files with a supported extension, and directories walked in listing
/// order, recursively unless told not to, never following a link) and probes each file found; one
/// record per file, in discovery order. Never fails.
std::vector<JobRecord> inspect_inputs(const std::vector<std::string>& inputs, bool recursive);
