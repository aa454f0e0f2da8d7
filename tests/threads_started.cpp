// Counts the threads the test program starts, so that a test can see whether a library it called
// started any: every pthread_create of the process (libraries' included) passes through here.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "support.h"

namespace {

std::atomic<std::uint64_t> started{0};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn next_create() {
    static const auto next = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    const int result = next_create()(thread, attr, start, arg);
    if (result == 0) started.fetch_add(1, std::memory_order_relaxed);
    return result;
}

std::uint64_t test_support::threads_started() { return started.load(std::memory_order_relaxed); }
