/*
 * Starts programs as child processes joined by one Unix socket pair, whose child end becomes the
 * child's standard input and output, and exchanges bytes with them under a steady-clock deadline.
 * send and receive poll before each non-blocking call, so a stalled child yields TimedOut instead
 * of blocking the caller. record_own_executable fills the process-wide path that spawn_self
 * starts. On the child side, begin_child_process closes inherited descriptors and arms a
 * parent-death signal whose handler ends the child only once its parent process is gone. A
 * ChildProcess owns its pid until exited_cleanly or the destructor reaps it.
 */
#include "util/subprocess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* OWN_EXECUTABLE_LINK = "/proc/self/exe";
// The search path of a process whose environment has no PATH, as the C library's exec functions take it.
constexpr std::string_view DEFAULT_SEARCH_PATH = "/bin:/usr/bin";

// The signal a child receives when the thread that started it ends. That thread is one of the
// parent's workers, which come and go while the parent lives on, so the signal is caught and the
// child ends only when its parent process is gone: its parent is then no longer `child_parent`.
constexpr int PARENT_DEATH_SIGNAL = SIGUSR1;
constexpr int PARENT_GONE_STATUS = 1;
// The parent's pid, stored by begin_child_process and read by on_parent_death; atomic so the
// handler reads a whole value.
std::atomic<pid_t> child_parent{0};

// A function-local static, written by record_own_executable before threads start and only read
// afterwards.
fs::path& own_executable_slot() {
    static fs::path executable;
    return executable;
}

void on_parent_death(int) {
    // getppid and _exit are async-signal-safe; while the parent process lives, getppid still
    // matches and the signal is ignored.
    if (::getppid() != child_parent.load()) ::_exit(PARENT_GONE_STATUS);
}

// Descriptors the parent or its libraries left open without close-on-exec end here.
void close_inherited_descriptors() {
    // close_range closes every descriptor from 3 up in one call; the loop runs only when it fails,
    // up to the soft RLIMIT_NOFILE or 1024, with fd <= INT_MAX guarding the cast.
    if (::close_range(3, ~0U, 0) == 0) return;
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : rlim_t{1024};
    for (rlim_t fd = 3; fd < last && fd <= INT_MAX; ++fd) ::close(static_cast<int>(fd));
}

// Waits until the socket is ready for `events` (or hung up, which the next call finds out), or
// the deadline passes.
ChildIo wait_ready(int fd, short events, ChildDeadline deadline) {
    for (;;) {
        // Rounded up so that 0.3 ms left waits 1 ms instead of reporting a timeout early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ChildIo::TimedOut;
        pollfd entry{fd, events, 0};
        // poll takes an int timeout, hence the clamp; a timeout or EINTR loops back and recomputes
        // the time left.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (ready > 0) return ChildIo::Done;
        if (ready < 0 && errno != EINTR) return ChildIo::Ended;
    }
}

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to an executable regular file counts.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

fs::path absolute_or_empty(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return error ? fs::path{} : absolute;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), socket_(std::move(other.socket_)) {}

ChildProcess::~ChildProcess() {
    // Closing the socket first ends the child's input and output before it is waited for.
    socket_.close();
    if (pid_ <= 0) return;
    int status = 0;
    // WNOHANG returns 0 only while the child still runs; one that already exited is reaped by this
    // call alone.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

ChildIo ChildProcess::send(std::span<const std::uint8_t> bytes, ChildDeadline deadline) {
    while (!bytes.empty()) {
        if (const ChildIo ready = wait_ready(socket_.get(), POLLOUT, deadline); ready != ChildIo::Done) return ready;
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT makes a
        // partial fit return EAGAIN, which loops back to poll.
        const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return ChildIo::Ended;
        }
    }
    return ChildIo::Done;
}

void ChildProcess::finish_sending() { ::shutdown(socket_.get(), SHUT_WR); }

ChildIo ChildProcess::receive(std::uint8_t* out, std::size_t length, ChildDeadline deadline) {
    while (length > 0) {
        if (const ChildIo ready = wait_ready(socket_.get(), POLLIN, deadline); ready != ChildIo::Done) return ready;
        // n == 0 is the child's orderly end of output, reported as Ended even when some bytes were
        // already received.
        const ssize_t n = ::recv(socket_.get(), out, length, MSG_DONTWAIT);
        if (n > 0) {
            out += n;
            length -= static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return ChildIo::Ended;
        }
    }
    return ChildIo::Done;
}

bool ChildProcess::exited_cleanly() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // Cleared even when waitpid failed, so the destructor never waits or kills again.
    pid_ = -1;
    // A child killed by a signal or exiting nonzero gives false.
    return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void record_own_executable(const char* argv0) {
    std::error_code error;
    fs::path link = fs::read_symlink(OWN_EXECUTABLE_LINK, error);
    // A relative link or an unreadable /proc falls back to searching for argv0.
    if (!error && link.is_absolute()) {
        own_executable_slot() = std::move(link);
        return;
    }
    const char* search_path = std::getenv("PATH");
    own_executable_slot() =
        executable_from_argv0(argv0 != nullptr ? argv0 : "", search_path != nullptr ? search_path : DEFAULT_SEARCH_PATH);
}

const fs::path& own_executable() { return own_executable_slot(); }

fs::path executable_from_argv0(std::string_view argv0, std::string_view search_path) {
    if (argv0.empty()) return {};
    // A relative argv0 is made absolute against the current working directory, which is why it
    // must be recorded before that directory changes.
    if (argv0.find('/') != std::string_view::npos) return absolute_or_empty(fs::path(argv0));
    // start <= size visits a trailing empty entry: "/bin:" tries "/bin", then ".".
    for (std::size_t start = 0; start <= search_path.size();) {
        const std::size_t end = std::min(search_path.find(':', start), search_path.size());
        const std::string_view dir = search_path.substr(start, end - start);
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / fs::path(argv0);
        if (is_executable_file(candidate)) return absolute_or_empty(candidate);
        start = end + 1;
    }
    return {};
}

Result<ChildProcess> spawn_child(const fs::path& executable, const std::vector<std::string>& argv) {
    if (executable.empty()) return fail_os(ENOENT);
    int sockets[2];
    // SOCK_CLOEXEC closes both originals at exec; the dup2 copies on 0 and 1 do not carry the
    // flag, so the child keeps only those.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return fail_os(errno);
    UniqueFd ours(sockets[0]);
    UniqueFd theirs(sockets[1]);

    posix_spawn_file_actions_t actions;
    if (const int error = ::posix_spawn_file_actions_init(&actions); error != 0) return fail_os(error);
    int error = ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
    if (error == 0) error = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args;
    // posix_spawn takes char* const[] but does not write through it; the strings of argv must
    // outlive the call.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Any failed file action skips the spawn, and the actions are destroyed on every path once
    // initialised.
    if (error == 0) error = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return fail_os(error);
    // theirs closes on return, leaving the child the only holder of its end, so the child ending
    // shows up as Ended.
    return ChildProcess(pid, std::move(ours));
}

Result<ChildProcess> spawn_self(const std::vector<std::string>& argv) { return spawn_child(own_executable(), argv); }

bool begin_child_process(pid_t parent) {
    close_inherited_descriptors();
    child_parent.store(parent);
    struct sigaction action {};
    action.sa_handler = on_parent_death;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(PARENT_DEATH_SIGNAL, &action, nullptr);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, PARENT_DEATH_SIGNAL);
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);  // a worker of the parent may have blocked it
    ::prctl(PR_SET_PDEATHSIG, PARENT_DEATH_SIGNAL);
    return ::getppid() == parent;  // a parent that ended before the line above sent no signal
}
