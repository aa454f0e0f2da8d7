// The task handed to the batch and the per-file result, with its JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

inline constexpr std::string_view STATUS_DONE = "done";
inline constexpr std::string_view STATUS_SIZE_MISSED = "size-missed";
inline constexpr std::string_view STATUS_SKIPPED = "skipped";
inline constexpr std::string_view STATUS_ORIGINAL = "original";
inline constexpr std::string_view STATUS_CANCELLED = "cancelled";
inline constexpr std::string_view STATUS_ERROR = "error";

/// One file the batch is asked to process. `path` and `root` are the texts that lines and
/// records show; `file` and `root_dir` are the file-system paths every file operation uses
/// (they differ only when a walked name is not valid UTF-8).
struct BatchTask {
    std::string id;
    std::string path;
    std::string root;
    std::uint64_t input_size = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::filesystem::path file;
    std::filesystem::path root_dir;
};

/// The outcome of one input; every field is one key of the JSON report.
struct FileResult {
    std::string id;
    std::string path;
    bool ok = false;
    std::string status = std::string(STATUS_ERROR);
    std::string message;
    std::string outputPath;
    std::uint64_t inputSize = 0;
    std::uint64_t outputSize = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t sourceWidth = 0;
    std::uint32_t sourceHeight = 0;
    std::string format;
    std::uint8_t quality = 0;
    std::uint64_t durationMs = 0;

    bool operator==(const FileResult&) const = default;
};

/// The starting "error" result of a task: id, path and the probed size copied, everything else empty.
FileResult task_error_result(const BatchTask& task);

/// The "error" result of an input that never became a task.
FileResult path_error_result(std::string_view path, std::string_view message);

/// Sets durationMs to the whole milliseconds elapsed since `start` (0 if the clock went back).
FileResult stamp_duration(FileResult result, std::chrono::steady_clock::time_point start);

/// The result as a JSON object with its fifteen keys.
nlohmann::json file_result_to_json(const FileResult& result);

/// The bytes saved over the successful results whose output is smaller than their input.
std::uint64_t saved_bytes(const std::vector<FileResult>& results);

/// The --json report of these results: keys sorted, two-blank indentation, no final line feed;
/// never throws (invalid UTF-8 is printed as U+FFFD).
std::string format_batch_report(const std::vector<FileResult>& results);
