// Process entry: the signal dispositions and standard descriptors the program relies on, then the
// program's main, whose status ends the process; anything that escapes it ends in the fatal exit.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

#include "app/main_flow.h"
#include "dec/svg.h"
#include "util/console.h"

namespace {

// A closed standard descriptor would be handed to the first file the program opens, and its
// texts would land in that file: each one that is closed gets /dev/null.
void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) std::_Exit(101);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A write into a closed pipe, or past the file size limit, fails instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    open_missing_standard_descriptors();
    if (const auto status = entry_prologue(argc, argv)) return *status;
    try {
        std::exit(program_main(argc, argv));
    } catch (const std::exception& error) {
        fatal_error(error.what());
    } catch (...) {
        fatal_error("unknown exception");
    }
}
