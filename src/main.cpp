// Process entry: SIGPIPE ignored, then the program's main, whose status ends the process; anything
// that escapes it ends in the fatal exit.
#include <csignal>
#include <cstdlib>
#include <exception>

#include "app/main_flow.h"
#include "util/console.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::exit(program_main(argc, argv));
    } catch (const std::exception& error) {
        fatal_error(error.what());
    } catch (...) {
        fatal_error("unknown exception");
    }
}
