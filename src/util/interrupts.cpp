#include "util/interrupts.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

namespace {

// A slot is written only by the thread that took it; the handler reads only READY slots, and takes
// one (TAKEN) before reading it, so it never sees a path being written. A taken slot is never
// handed out again: the process is ending.
enum SlotState : int { FREE, FILLING, READY, TAKEN };

struct TemporarySlot {
    std::atomic<int> state{FREE};
    char path[TEMPORARY_PATH_MAX] = {};
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

std::array<TemporarySlot, TEMPORARY_SLOTS> temporaries;
std::atomic<bool> interrupt_requested{false};
std::atomic<int> caught_signal{0};  // the first signal caught, 0 before

constexpr std::array<int, 2> INTERRUPT_SIGNALS{SIGINT, SIGTERM};

void remove_temporaries() {
    for (TemporarySlot& slot : temporaries) {
        int ready = READY;
        if (slot.state.compare_exchange_strong(ready, TAKEN, std::memory_order_acquire)) ::unlink(slot.path);
    }
}

// Ends the process by `signal` with its default action, as if it had never been caught; the exit
// status of a shell's convention only if the signal does not end it.
[[noreturn]] void die_by(int signal) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::raise(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // a handler runs with its signal blocked
    ::_exit(128 + signal);
}

// Only async-signal-safe calls: atomics, unlink, sigaction, raise, pthread_sigmask, _exit.
void on_interrupt(int signal) {
    const int saved_errno = errno;
    int none = 0;
    if (caught_signal.compare_exchange_strong(none, signal)) {
        interrupt_requested.store(true);
        errno = saved_errno;
        return;
    }
    remove_temporaries();
    die_by(signal);
}

void set_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;  // system calls of the work go on, as if nothing had happened
    ::sigemptyset(&action.sa_mask);
    for (const int signal : INTERRUPT_SIGNALS) ::sigaddset(&action.sa_mask, signal);
    for (const int signal : INTERRUPT_SIGNALS) ::sigaction(signal, &action, nullptr);
}

}  // namespace

void catch_interrupts() { set_action(on_interrupt); }

void end_if_interrupted() {
    set_action(SIG_DFL);
    const int signal = caught_signal.load();
    if (signal != 0) die_by(signal);
}

const std::atomic<bool>& interrupt_flag() { return interrupt_requested; }

bool interrupted() { return interrupt_requested.load(std::memory_order_relaxed); }

int register_temporary(std::string_view path) {
    if (path.size() >= TEMPORARY_PATH_MAX || path.find('\0') != std::string_view::npos) return -1;
    for (std::size_t k = 0; k < temporaries.size(); ++k) {
        TemporarySlot& slot = temporaries[k];
        int free = FREE;
        if (!slot.state.compare_exchange_strong(free, FILLING, std::memory_order_acquire)) continue;
        std::memcpy(slot.path, path.data(), path.size());
        slot.path[path.size()] = '\0';
        slot.state.store(READY, std::memory_order_release);
        return static_cast<int>(k);
    }
    return -1;
}

void forget_temporary(int slot) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= temporaries.size()) return;
    int ready = READY;
    temporaries[static_cast<std::size_t>(slot)].state.compare_exchange_strong(ready, FREE, std::memory_order_release);
}
