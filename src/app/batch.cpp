#include "app/batch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/engine.h"
#include "app/settings.h"
#include "image/load.h"
#include "util/console.h"
#include "util/memory.h"
#include "util/paths.h"
#include "util/processors.h"
#include "util/text.h"
#include "util/workers.h"

namespace {

struct ProgressWord {
    std::string_view status;
    std::string_view word;
};

constexpr std::array<ProgressWord, 5> PROGRESS_WORDS{{
    {STATUS_DONE, "完成"},
    {STATUS_SIZE_MISSED, "未达目标"},
    {STATUS_SKIPPED, "已跳过"},
    {STATUS_ORIGINAL, "保留原图"},
    {STATUS_CANCELLED, "已取消"},
}};
constexpr std::string_view PROGRESS_WORD_FAILED = "失败";

constexpr std::array<std::string_view, 3> SIZE_UNITS{"KB", "MB", "GB"};

// The saving in percent, rounded half away from zero and saturated to i64.
std::int64_t saving_percent(std::uint64_t input, std::uint64_t output) {
    const double in = static_cast<double>(input);
    const double out = static_cast<double>(output);
    const double p = round_half_away((in - out) / in * 100.0);
    if (std::isnan(p)) return 0;
    if (p >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (p <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(p);
}

// What the workers of one batch share.
struct BatchContext {
    BatchContext(const std::vector<BatchTask>& tasks_, const std::atomic<bool>& cancel_, const Settings& settings_,
                 bool json_, unsigned encoder_threads_, const std::vector<std::filesystem::path>& other_inputs)
        : tasks(tasks_), cancel(cancel_), settings(settings_), json(json_), encoder_threads(encoder_threads_) {
        std::vector<std::filesystem::path> inputs = other_inputs;
        inputs.reserve(inputs.size() + tasks.size());
        for (const BatchTask& task : tasks) inputs.push_back(task.file.empty() ? std::filesystem::path(task.path) : task.file);
        reserved.book = new_name_book(inputs);
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};  // set when a worker cannot start or fails: the others end early
    const std::vector<BatchTask>& tasks;
    const std::atomic<bool>& cancel;
    const Settings& settings;
    bool json = false;
    unsigned encoder_threads = 1;  // each worker's share of the processors
    MemoryBudget memory{default_memory_budget()};
    ReservedPaths reserved;
    std::mutex results_lock;  // "batch results"
    std::vector<FileResult> results;
};

// The progress word of a status ("失败" for anything unknown).
std::string_view progress_word(std::string_view status) {
    for (const auto& entry : PROGRESS_WORDS) {
        if (entry.status == status) return entry.word;
    }
    return PROGRESS_WORD_FAILED;
}

// The cancelled result of a task that produced none.
FileResult cancelled_result(const BatchTask& task) {
    FileResult result = task_error_result(task);
    result.status = std::string(STATUS_CANCELLED);
    result.message = std::string(MSG_CANCELLED);
    result.inputSize = task.input_size;
    return result;
}

// The body of one batch worker: takes tasks by the shared counter until none is left or cancelled.
void batch_worker_loop(BatchContext& context) {
    std::size_t position = context.next.fetch_add(1);
    while (position < context.tasks.size()) {
        if (context.cancel.load(std::memory_order_relaxed) || context.stop.load(std::memory_order_relaxed)) return;
        const BatchTask& task = context.tasks[position];
        FileResult result = [&] {
            const auto held = context.memory.reserve(estimated_peak_memory(task, context.settings, context.encoder_threads));
            return process_one(task, context.settings, position + 1, context.reserved, context.encoder_threads);
        }();
        if (context.cancel.load(std::memory_order_relaxed) && result.status != STATUS_DONE &&
            result.status != STATUS_ORIGINAL) {
            result.status = std::string(STATUS_CANCELLED);
            result.ok = false;
        }
        if (!context.json) write_stdout(progress_line(result));
        {
            std::lock_guard guard(context.results_lock);
            context.results.push_back(std::move(result));
        }
        position = context.next.fetch_add(1);
    }
}

}  // namespace

unsigned batch_worker_count(std::uint32_t concurrency, std::size_t tasks, unsigned processors) {
    unsigned count = concurrency;
    if (count == 0) count = processors == 0 ? 4 : std::clamp(processors, 2u, BATCH_MAX_AUTO_WORKERS);
    if (count > tasks) count = static_cast<unsigned>(tasks);
    return std::max(count, 1u);
}

unsigned batch_thread_share(unsigned processors, unsigned workers) {
    // Decoders and encoders that run threads of their own (libheif's tiles, the palette quantiser,
    // libaom, libwebp) get a share of the processors, so that the workers together do not
    // oversubscribe them: 1 when every processor has a worker, all of them for a single file.
    return std::max(1u, (processors == 0 ? 4u : processors) / std::max(workers, 1u));
}

std::string format_human_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double quotient = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (quotient >= 1024.0 && unit + 1 < SIZE_UNITS.size()) {
        quotient /= 1024.0;
        ++unit;
    }
    const int decimals = quotient >= 100.0 ? 0 : quotient >= 10.0 ? 1 : 2;
    // glibc prints the exact binary value, so an exact tie goes to the even digit.
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, quotient);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    text += ' ';
    text += SIZE_UNITS[unit];
    return text;
}

std::string progress_line(const FileResult& result) {
    std::string line(progress_word(result.status));
    line += '\t';
    const auto name = file_name_component(result.path);
    line += name ? *name : std::string_view(result.path);
    if (result.inputSize != 0 && result.outputSize != 0) {
        line += '\t';
        line += format_human_size(result.inputSize);
        line += " → ";
        line += format_human_size(result.outputSize);
        line += "  ";
        const std::int64_t p = saving_percent(result.inputSize, result.outputSize);
        if (p < 0) {
            line += "增大 ";
            line += std::to_string(0 - static_cast<std::uint64_t>(p));
        } else {
            line += "节省 ";
            line += std::to_string(p);
        }
        line += '%';
    }
    if (!result.outputPath.empty()) {
        line += '\t';
        line += result.outputPath;
    }
    if (!result.message.empty()) {
        line += '\t';
        line += result.message;
    }
    line += '\n';
    return line;
}

std::vector<FileResult> run_batch(const std::vector<BatchTask>& tasks, const nlohmann::json& settings_value,
                                  const std::atomic<bool>& cancel, bool json,
                                  const std::vector<std::filesystem::path>& other_inputs) {
    const Settings settings = settings_from_value(settings_value);
    const unsigned processors = available_processors();
    const unsigned count = batch_worker_count(settings.concurrency, tasks.size(), processors);
    const unsigned encoder_threads = batch_thread_share(processors, count);
    limit_decoder_processes(count);  // the inspection's workers may have left more idle than the batch uses

    BatchContext context(tasks, cancel, settings, json, encoder_threads, other_inputs);
    run_scoped_workers(count, context.stop, [&context] { batch_worker_loop(context); });

    std::vector<FileResult> results;
    {
        std::lock_guard guard(context.results_lock);
        results = std::move(context.results);
    }
    if (cancel.load(std::memory_order_relaxed)) {
        std::unordered_set<std::string> seen;
        for (const FileResult& result : results) seen.insert(result.id);
        for (const BatchTask& task : tasks) {
            if (seen.insert(task.id).second) results.push_back(cancelled_result(task));
        }
    }
    return results;
}
