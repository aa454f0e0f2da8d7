// Scoped worker threads: all are joined before the call returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "util/console.h"

/// Runs `body` on `count` threads and waits for all of them. A thread that cannot be started, or
/// an exception that escapes a worker (reported once every worker has ended), is a fatal error.
template <typename Body>
void run_scoped_workers(std::size_t count, const Body& body) {
    std::atomic<bool> panicked{false};
    {
        std::vector<std::jthread> workers;
        workers.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                workers.emplace_back([&body, &panicked] {
                    try {
                        body();
                    } catch (...) {
                        panicked = true;
                    }
                });
            } catch (...) {
                fatal_error("failed to spawn thread");
            }
        }
    }
    if (panicked) fatal_error("a scoped thread panicked");
}
