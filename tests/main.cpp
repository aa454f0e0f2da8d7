// The test program's entry: GoogleTest, unless it is started as the SVG renderer of a test or as
// one of the tests' stand-ins.
#include <gtest/gtest.h>

#include <csignal>

#include "child_processes.h"
#include "dec/svg.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (const auto status = entry_prologue(argc, argv)) return *status;
    if (const auto status = test_support::run_child_role(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
