// File descriptors and whole-file reads, shared by every component that reads or writes whole files.
#pragma once

#include <cerrno>
#include <filesystem>
#include <utility>

#include <unistd.h>

#include "core/error.h"
#include "core/image.h"

/// An open file descriptor, closed on every path.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    /// Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    /// Closes now; the error number of a failed close, else 0.
    int close() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int fd_;
};

/// Bytes a file may have grown by between its size being read and its end being reached.
inline constexpr std::size_t FILE_GROWTH_ALLOWANCE = 64 * 1024;

/// The input file opened for reading, without waiting on it (a FIFO never blocks the call) and
/// only when the open descriptor is a regular file. Fails with the open's system error, EISDIR for
/// a directory, or "not a regular file" (a FIFO, a device).
Result<UniqueFd> open_input_file(const std::filesystem::path& path);

/// The whole regular file's bytes, read to its end but never past its size and a little more
/// (FILE_GROWTH_ALLOWANCE). Fails like open_input_file, or with the read's system error.
Result<Bytes> read_whole_file(const std::filesystem::path& path);
