// The batch run on worker threads, the progress lines and the byte-count wording.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/records.h"

/// Most workers that the automatic worker count starts.
inline constexpr unsigned BATCH_MAX_AUTO_WORKERS = 8;

/// Processes every task on scoped workers and returns one result per task (completion order,
/// then cancelled results in task order). Prints a progress line per file unless `json`. The
/// settings are the JSON form of the run settings. No output ever takes the path of a task's file,
/// nor of one of `other_inputs` (the run's inputs that are no task, their inspection having
/// failed). Never fails.
std::vector<FileResult> run_batch(const std::vector<BatchTask>& tasks, const nlohmann::json& settings,
                                  const std::atomic<bool>& cancel, bool json,
                                  const std::vector<std::filesystem::path>& other_inputs = {});

/// The number of workers for a concurrency setting, a task count and the reported processors (0: unknown).
unsigned batch_worker_count(std::uint32_t concurrency, std::size_t tasks, unsigned processors);

/// The threads each of `workers` workers may give its decoder and encoder: its share of the
/// reported processors (0: unknown, taken as 4), at least 1.
unsigned batch_thread_share(unsigned processors, unsigned workers);

/// The whole progress line of a result, ending in a line feed.
std::string progress_line(const FileResult& result);

/// A byte count as "{} B" below 1024, else KB, MB or GB with 0, 1 or 2 decimals (ties to even).
std::string format_human_size(std::uint64_t bytes);
