/*
 * Builds the per-file results of a batch and the JSON report made from them. A result starts as an
 * error from task_error_result or path_error_result, and callers fill in the rest. stamp_duration
 * records the elapsed time. format_batch_report then writes every result through
 * file_result_to_json and adds totals, including the sum from saved_bytes.
 */
#include "app/records.h"

#include <nlohmann/json.hpp>

// Copies only id, path and the source dimensions. inputSize, message and every output field stay
// at their defaults.
FileResult task_error_result(const BatchTask& task) {
    FileResult result;
    result.id = task.id;
    result.path = task.path;
    result.ok = false;
    result.status = std::string(STATUS_ERROR);
    result.sourceWidth = task.source_width;
    result.sourceHeight = task.source_height;
    return result;
}

FileResult path_error_result(std::string_view path, std::string_view message) {
    FileResult result;
    result.path = std::string(path);
    result.message = std::string(message);
    result.ok = false;
    result.status = std::string(STATUS_ERROR);
    return result;
}

FileResult stamp_duration(FileResult result, std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    // duration_cast truncates, so 1500.9 ms elapsed gives 1500. A now earlier than start gives 0
    // rather than a wrapped unsigned value.
    result.durationMs =
        now < start ? 0
                    : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    return result;
}

nlohmann::json file_result_to_json(const FileResult& r) {
    nlohmann::json out = nlohmann::json::object();
    out["id"] = r.id;
    out["path"] = r.path;
    out["ok"] = r.ok;
    out["status"] = r.status;
    out["message"] = r.message;
    out["outputPath"] = r.outputPath;
    out["inputSize"] = r.inputSize;
    out["outputSize"] = r.outputSize;
    out["width"] = static_cast<std::uint64_t>(r.width);
    out["height"] = static_cast<std::uint64_t>(r.height);
    out["sourceWidth"] = static_cast<std::uint64_t>(r.sourceWidth);
    out["sourceHeight"] = static_cast<std::uint64_t>(r.sourceHeight);
    out["format"] = r.format;
    out["quality"] = static_cast<std::uint64_t>(r.quality);
    out["durationMs"] = r.durationMs;
    return out;
}

std::uint64_t saved_bytes(const std::vector<FileResult>& results) {
    std::uint64_t saved = 0;
    for (const FileResult& r : results) {
        // Example: input 1000 and output 400 adds 600. An output of 0, or one that is not smaller,
        // adds nothing, so the subtraction never underflows.
        if (r.ok && r.outputSize > 0 && r.outputSize < r.inputSize) saved += r.inputSize - r.outputSize;
    }
    return saved;
}

std::string format_batch_report(const std::vector<FileResult>& results) {
    nlohmann::json files = nlohmann::json::array();
    std::uint64_t failed = 0;
    for (const FileResult& r : results) {
        files.push_back(file_result_to_json(r));
        failed += r.ok ? 0 : 1;
    }
    nlohmann::json report = nlohmann::json::object();
    // With no results, ok is true and both count and failed are 0.
    report["ok"] = failed == 0;
    report["count"] = static_cast<std::uint64_t>(results.size());
    report["failed"] = failed;
    report["savedBytes"] = saved_bytes(results);
    report["files"] = std::move(files);
    return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
