// The program's main: arguments in, the run's texts out, the exit status back.
#pragma once

#include <string_view>

#include "app/cli.h"

inline constexpr std::string_view MSG_NOTHING_TO_PROCESS = "kestrin-cli: 没有可处理的图片";

/// Collects the arguments (program name excluded), parses them and runs; returns the exit status
/// (0, 1, or 2 for a usage error). An argument that is not valid UTF-8 is a usage error.
int program_main(int argc, char** argv);

/// Runs the options of a Run action to the end: inputs sorted and inspected, the batch, then the
/// summary or the JSON report; returns the exit status, 0 or 1.
int run_main_flow(const CliOptions& options);
