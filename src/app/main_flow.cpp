#include "app/main_flow.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app/batch.h"
#include "app/inspect.h"
#include "app/records.h"
#include "app/settings.h"
#include "image/formats.h"
#include "image/load.h"
#include "image/messages.h"
#include "util/console.h"
#include "util/interrupts.h"
#include "util/processors.h"
#include "util/text.h"

namespace {

bool stat_follow(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

constexpr std::string_view MSG_ARGUMENT_NOT_UTF8 = "参数不是有效的 UTF-8 文本：";

int report_usage_error(std::string_view message) {
    std::string text = "kestrin-cli: ";
    text += message;
    text += '\n';
    text += MSG_USAGE_HINT;
    text += '\n';
    write_stderr(text);
    return 2;
}

}  // namespace

int program_main(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        if (!is_valid_utf8(arg)) return report_usage_error(std::string(MSG_ARGUMENT_NOT_UTF8) + lossy_utf8(arg));
        args.emplace_back(arg);
    }

    const auto action = parse_arguments(args);
    if (!action) return report_usage_error(action.error().message);
    if (std::holds_alternative<CliIntro>(*action)) {
        write_stdout(INTRO_TEXT);
        return 0;
    }
    if (std::holds_alternative<CliHelp>(*action)) {
        write_stdout(HELP_TEXT);
        return 0;
    }
    if (std::holds_alternative<CliVersion>(*action)) {
        write_stdout(VERSION_TEXT);
        return 0;
    }
    return run_main_flow(std::get<CliRun>(*action).options);
}

int run_main_flow(const CliOptions& options) {
    std::vector<FileResult> results;
    std::vector<std::string> missing;
    std::vector<std::string> candidates;

    for (const std::string& input : options.inputs) {
        struct stat st {};
        if (!stat_follow(input, st)) {
            missing.push_back(input);
            continue;
        }
        if (S_ISREG(st.st_mode) && !is_supported_input(input)) {
            results.push_back(path_error_result(input, MSG_UNSUPPORTED_FORMAT));
            continue;
        }
        candidates.push_back(input);
    }

    // The inspection's workers share no more SVG renderers than the batch's workers will.
    limit_decoder_processes(batch_worker_count(settings_from_cli(options).concurrency, SIZE_MAX, available_processors()));
    std::vector<JobRecord> records = inspect_inputs(candidates, options.recursive);

    for (const std::string& path : missing) results.push_back(path_error_result(path, MSG_FILE_NOT_FOUND));

    std::vector<BatchTask> tasks;
    std::vector<std::filesystem::path> failed_inputs;  // inputs all the same: no output may take their names
    std::set<std::string> seen;
    for (JobRecord& record : records) {
        // Repeated files are told apart by their file-system paths, so that names that differ only
        // in bytes that are not UTF-8 (and look alike as text) stay two files.
        if (!seen.insert(record.file.native()).second) continue;
        if (!record.ok) {
            failed_inputs.push_back(record.file);
            results.push_back(
                path_error_result(record.path, record.message.empty() ? MSG_UNSUPPORTED_FORMAT : record.message));
            continue;
        }
        tasks.push_back(BatchTask{
            .id = std::move(record.id),
            .path = std::move(record.path),
            .root = std::move(record.root),
            .input_size = record.size,
            .source_width = record.width,
            .source_height = record.height,
            .file = std::move(record.file),
            .root_dir = std::move(record.root_dir),
        });
    }

    if (tasks.empty() && results.empty()) {
        write_stderr(std::string(MSG_NOTHING_TO_PROCESS) + "\n");
        return 1;
    }

    if (!tasks.empty()) {
        const nlohmann::json settings = serialize_settings(settings_from_cli(options));
        // From here on a SIGINT or SIGTERM cancels the batch: no file is begun, the files in flight
        // are not published and their temporaries go; the report follows, then the signal ends
        // the process. A second signal ends it at once.
        catch_interrupts();
        if (!options.json) write_stderr("处理 " + std::to_string(tasks.size()) + " 张\n");
        std::vector<FileResult> batch = run_batch(tasks, settings, interrupt_flag(), options.json, failed_inputs);
        results.insert(results.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }

    std::size_t failed = 0;
    for (const FileResult& result : results) failed += result.ok ? 0 : 1;

    if (options.json) {
        write_stdout(format_batch_report(results) + "\n");
    } else {
        write_stderr("共 " + std::to_string(results.size()) + " 张，失败 " + std::to_string(failed) + " 张，节省 " +
                     format_human_size(saved_bytes(results)) + "\n");
    }
    end_if_interrupted();
    return failed > 0 ? 1 : 0;
}
