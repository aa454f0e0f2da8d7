#include "util/console.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace {

// A descriptor inherited in non-blocking mode refuses a write while the reader is behind: that is
// no failure, so wait until it takes more.
bool wait_until_writable(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    for (;;) {
        const int n = ::poll(&ready, 1, -1);
        if (n > 0) return (ready.revents & (POLLERR | POLLNVAL)) == 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_writable(fd)) continue;
            return;  // EPIPE, EIO and the like: the reader has gone; keep working
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One writer at a time per stream, so that a line written in pieces (a full non-blocking pipe)
// never interleaves with another thread's.
void write_whole(int fd, std::mutex& lock, std::string_view text) {
    std::lock_guard guard(lock);
    write_all(fd, text);
}

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void write_stdout(std::string_view text) { write_whole(STDOUT_FILENO, stdout_lock(), text); }

void write_stderr(std::string_view text) { write_whole(STDERR_FILENO, stderr_lock(), text); }

void fatal_error(std::string_view message) {
    std::string line = "kestrin-cli: fatal error: ";
    line += message;
    line += '\n';
    write_stderr(line);
    std::_Exit(101);
}
