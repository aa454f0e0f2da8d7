// The main flow of a run: inputs sorted and inspected, the batch, the summary or the JSON report.
#pragma once

#include <string_view>

#include "app/cli.h"

inline constexpr std::string_view MSG_NOTHING_TO_PROCESS = "kestrin-cli: 没有可处理的图片";

/// Runs the options of a Run action to the end and returns the exit status, 0 or 1.
int run_main_flow(const CliOptions& options);
