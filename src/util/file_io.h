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

/// The whole file's bytes; the error is the failed call's (ErrorKind::Io).
Result<Bytes> read_whole_file(const std::filesystem::path& path);
