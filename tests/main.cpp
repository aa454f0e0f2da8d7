// The test program's entry: GoogleTest, unless it is started as the SVG renderer of a test.
#include <gtest/gtest.h>

#include <csignal>

#include "dec/svg.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (const auto status = run_internal_entry(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
