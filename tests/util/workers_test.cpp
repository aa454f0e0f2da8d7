#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "util/console.h"
#include "util/workers.h"

namespace {

// A worker that waits until the batch is told to stop, then takes a moment to end, as one that
// finishes its file would; its line on standard error shows that it ended.
void work_until_stopped(const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_stderr("worker ended\n");
}

}  // namespace

TEST(ScopedWorkers, EveryWorkerRunsAndHasEndedOnReturn) {
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};
    run_scoped_workers(5, stop, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++ended;
    });
    EXPECT_EQ(ended.load(), 5);
    EXPECT_FALSE(stop.load());
}

// One worker fails: the others are told to stop, every one of them ends, and only then does the
// process end in the fatal exit.
TEST(ScopedWorkersDeathTest, WorkerThatThrowsEndsTheRunOnceTheOthersHaveEnded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> stop{false};
            std::atomic<int> started{0};
            run_scoped_workers(4, stop, [&] {
                if (started.fetch_add(1) == 0) throw std::runtime_error("this file failed");
                work_until_stopped(stop);
            });
            write_stderr("returned\n");
            std::_Exit(0);
        },
        testing::ExitedWithCode(101), "^(worker ended\n){3}kestrin-cli: fatal error: a scoped thread panicked\n$");
}

// A thread that cannot be started (no address space left for its stack) stops the workers already
// running; they end before the fatal exit.
TEST(ScopedWorkersDeathTest, ThreadThatCannotStartStopsTheStartedOnes) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer needs more address space than the test allows";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Room for a few threads' stacks beside what the process already maps, no more.
            pthread_attr_t attr;
            std::size_t stack = 0;
            if (::pthread_getattr_default_np(&attr) != 0 || ::pthread_attr_getstacksize(&attr, &stack) != 0)
                std::_Exit(2);
            std::ifstream statm("/proc/self/statm");
            std::uint64_t pages = 0;
            if (!(statm >> pages)) std::_Exit(3);
            rlimit tight{};
            if (::getrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(4);
            tight.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + 4 * stack + (16u << 20);
            if (::setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(5);
            std::atomic<bool> stop{false};
            run_scoped_workers(1000, stop, [&] { work_until_stopped(stop); });
            write_stderr("returned\n");
            std::_Exit(0);
        },
        testing::ExitedWithCode(101), "^(worker ended\n)+kestrin-cli: fatal error: failed to spawn thread\n$");
}
