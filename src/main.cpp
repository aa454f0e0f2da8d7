// Process entry: SIGPIPE ignored, then the program's main, whose status ends the process.
#include <csignal>
#include <cstdlib>

#include "app/cli.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::exit(program_main(argc, argv));
}
