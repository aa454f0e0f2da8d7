// SIGINT and SIGTERM while files are written: the first asks the work to stop, a second ends the
// process at once; either way the temporary files in flight are removed.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

/// Temporary files that can be registered at once (a batch runs at most 16 workers, one each).
inline constexpr std::size_t TEMPORARY_SLOTS = 64;
/// Longest path that can be registered, its terminating zero included (the system's PATH_MAX).
inline constexpr std::size_t TEMPORARY_PATH_MAX = 4096;

/// Catches SIGINT and SIGTERM from now on: the first sets interrupt_flag() and lets the work end by
/// itself; a second removes every registered temporary and ends the process by that signal at once.
void catch_interrupts();

/// Puts back the default SIGINT and SIGTERM; when one was caught, raises it again so that the
/// process ends by that signal (and does not return then).
void end_if_interrupted();

/// Set by the first SIGINT or SIGTERM that was caught, never cleared: the batch's cancel flag.
const std::atomic<bool>& interrupt_flag();

/// True once a SIGINT or SIGTERM was caught.
bool interrupted();

/// Keeps the path of a temporary file about to be created where a signal handler can remove it;
/// the slot to forget, or -1 when the path is too long or every slot is taken (nothing is kept).
int register_temporary(std::string_view path);

/// Forgets the path of a slot once its file is published or removed; -1 is ignored.
void forget_temporary(int slot);
