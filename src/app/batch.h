// The batch run on worker threads, the progress lines and the byte-count wording.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/engine.h"
#include "app/records.h"
#include "app/settings.h"

/// Most workers that the automatic worker count starts.
inline constexpr unsigned BATCH_MAX_AUTO_WORKERS = 8;

/// What the workers of one batch share.
struct BatchContext {
    BatchContext(const std::vector<BatchTask>& tasks_, const std::atomic<bool>& cancel_, const Settings& settings_,
                 bool json_)
        : tasks(tasks_), cancel(cancel_), settings(settings_), json(json_) {}

    std::atomic<std::size_t> next{0};
    const std::vector<BatchTask>& tasks;
    const std::atomic<bool>& cancel;
    const Settings& settings;
    bool json = false;
    ReservedPaths reserved;
    std::mutex results_lock;  ///< "batch results"
    std::vector<FileResult> results;
};

/// Processes every task on scoped workers and returns one result per task (completion order,
/// then cancelled results in task order). Prints a progress line per file unless `json`.
std::vector<FileResult> run_batch(const std::vector<BatchTask>& tasks, const nlohmann::json& settings,
                                  const std::atomic<bool>& cancel, bool json);

/// The body of one batch worker: takes tasks by the shared counter until none is left or cancelled.
void batch_worker_loop(BatchContext& context);

/// The cancelled result of a task that produced none.
FileResult cancelled_result(const BatchTask& task);

/// The number of workers for a concurrency setting, a task count and the reported processors (0: unknown).
unsigned batch_worker_count(std::uint32_t concurrency, std::size_t tasks, unsigned processors);

/// The progress word of a status ("失败" for anything unknown).
std::string_view progress_word(std::string_view status);

/// The whole progress line of a result, ending in a line feed.
std::string progress_line(const FileResult& result);

/// A byte count as "{} B" below 1024, else KB, MB or GB with 0, 1 or 2 decimals (ties to even).
std::string format_human_size(std::uint64_t bytes);
