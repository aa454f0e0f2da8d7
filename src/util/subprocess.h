// Other processes of this very program, for work that must not share its address space.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "util/file_io.h"

/// The moment by which an exchange with a child process must be over.
using ChildDeadline = std::chrono::steady_clock::time_point;

/// How an exchange with a child process ended.
enum class ChildIo {
    Done,      ///< every byte went through
    Ended,     ///< the child no longer takes or gives bytes (it ended, or closed its end)
    TimedOut,  ///< the deadline passed first
};

/// A running child process of this program, talked to through one socket on its standard input and
/// output (its standard error is /dev/null). Destroying it kills the child if it still runs, and
/// reaps it.
class ChildProcess {
public:
    ChildProcess(pid_t pid, UniqueFd socket) : pid_(pid), socket_(std::move(socket)) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    /// The child's process id.
    pid_t pid() const { return pid_; }
    /// Sends all the bytes by the deadline; Ended when the child no longer takes them.
    ChildIo send(std::span<const std::uint8_t> bytes, ChildDeadline deadline);
    /// Receives exactly `length` bytes by the deadline; Ended when the child's output ends before them.
    ChildIo receive(std::uint8_t* out, std::size_t length, ChildDeadline deadline);
    /// Tells the child that nothing more will be sent (its standard input ends).
    void finish_sending();
    /// Waits for the child to end; true when it exited with status 0.
    bool exited_cleanly();

private:
    pid_t pid_;
    UniqueFd socket_;
};

/// Finds this program's own executable for spawn_self: the link /proc/self/exe, else `argv0` as
/// executable_from_argv0 finds it on PATH. Call once at start-up, before any thread starts and
/// before the working directory changes; what it finds (nothing, at worst) stands for the run.
void record_own_executable(const char* argv0);

/// The executable that record_own_executable found; empty when it found none or was not called.
const std::filesystem::path& own_executable();

/// The executable that a program started as `argv0` runs: with a slash, argv0 made absolute; without
/// one, the first executable regular file of that name in the directories of `search_path` (PATH's
/// form: separated by ':', an empty one is the working directory), made absolute. Empty when none.
std::filesystem::path executable_from_argv0(std::string_view argv0, std::string_view search_path);

/// Starts `executable` with this argument vector (argv[0] included). Fails with the system error of
/// making the socket or starting the process (ENOENT for an empty path).
Result<ChildProcess> spawn_child(const std::filesystem::path& executable, const std::vector<std::string>& argv);

/// spawn_child of this program's own executable (own_executable).
Result<ChildProcess> spawn_self(const std::vector<std::string>& argv);

/// The first step of a child process's entry, given its parent's process id: closes every descriptor
/// above 2 (the parent's and its libraries' alike) and has the child end as soon as the parent
/// process ends, busy or not. False when the parent has ended already: the child should end then.
bool begin_child_process(pid_t parent);
