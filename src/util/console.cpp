#include "util/console.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // EPIPE and friends: the reader has gone; keep working
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

void fatal_error(std::string_view message) {
    std::string line = "kestrin-cli: fatal error: ";
    line += message;
    line += '\n';
    write_stderr(line);
    std::_Exit(101);
}
