// The main flow of a run: inputs sorted and inspected, the batch, the summary or the JSON report.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "records.h"
#include "settings.h"

inline constexpr std::string_view MSG_UNSUPPORTED_FORMAT = "不支持的格式";
inline constexpr std::string_view MSG_NOTHING_TO_PROCESS = "kestrin-cli: 没有可处理的图片";

/// The settings record the command line asks for, over the defaults.
Settings settings_from_cli(const CliOptions& options);

/// Runs the options of a Run action to the end and returns the exit status, 0 or 1.
int run_main_flow(const CliOptions& options);

/// The --json report of these results: keys sorted, two-blank indentation, no final line feed.
std::string format_batch_report(const std::vector<FileResult>& results);

/// The bytes saved over the successful results whose output is smaller than their input.
std::uint64_t saved_bytes(const std::vector<FileResult>& results);
