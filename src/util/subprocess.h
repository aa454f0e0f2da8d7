// Another process of this very program, for work that must not share its address space.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "util/file_io.h"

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

    /// Sends all the bytes; false when the child no longer takes them.
    bool send(std::span<const std::uint8_t> bytes);
    /// Tells the child that nothing more will be sent (its standard input ends).
    void finish_sending();
    /// Receives exactly `length` bytes; false when the child's output ends before them.
    bool receive(std::uint8_t* out, std::size_t length);
    /// Waits for the child to end; true when it exited with status 0.
    bool exited_cleanly();

private:
    pid_t pid_;
    UniqueFd socket_;
};

/// Starts this program's own executable again with this argument vector (argv[0] included).
/// Fails with the system error of making the socket or starting the process.
Result<ChildProcess> spawn_self(const std::vector<std::string>& argv);
