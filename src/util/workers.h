// Scoped worker threads: all are joined before the call returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "util/console.h"

/// Runs `body` on `count` threads and waits for all of them. When a thread cannot be started, or an
/// exception escapes a worker, `stop` is set so that the workers that run (which watch it) end
/// early; once every worker has ended, that is a fatal error ("failed to spawn thread", "a scoped
/// thread panicked"), so no worker is ever cut off in the middle of its work.
template <typename Body>
void run_scoped_workers(std::size_t count, std::atomic<bool>& stop, const Body& body) {
    std::atomic<bool> panicked{false};
    bool spawn_failed = false;
    {
        std::vector<std::jthread> workers;
        workers.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                workers.emplace_back([&body, &panicked, &stop] {
                    try {
                        body();
                    } catch (...) {
                        panicked = true;
                        stop = true;
                    }
                });
            } catch (...) {
                spawn_failed = true;
                stop = true;
                break;
            }
        }
    }
    if (spawn_failed) fatal_error("failed to spawn thread");
    if (panicked) fatal_error("a scoped thread panicked");
}
