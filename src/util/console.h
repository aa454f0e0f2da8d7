// Writing to standard output and standard error, and the internal fatal exit.
#pragma once

#include <string_view>

/// Writes the text to standard output in as few writes as the kernel allows (one for a line),
/// waiting while a non-blocking descriptor is full; a failed write (a closed pipe) is ignored so
/// the run goes on.
void write_stdout(std::string_view text);

/// Same for standard error.
void write_stderr(std::string_view text);

/// Prints "kestrin-cli: fatal error: {message}" to standard error and ends the process with status 101.
[[noreturn]] void fatal_error(std::string_view message);
