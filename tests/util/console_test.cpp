#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "util/console.h"

namespace {

// Points a standard stream's descriptor at another descriptor until destroyed.
class Redirect {
public:
    Redirect(int stream, int target) : stream_(stream), saved_(::dup(stream)) { ::dup2(target, stream); }
    ~Redirect() {
        ::dup2(saved_, stream_);
        ::close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int stream_;
    int saved_;
};

// A text larger than a pipe's buffer, with zero bytes and line breaks inside.
std::string long_text() {
    std::string text(300000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = i % 80 == 79 ? '\n' : static_cast<char>(i % 97);
    return text;
}

}  // namespace

TEST(Console, WritesTheWholeTextToItsStream) {
    const std::string text = long_text();
    testing::internal::CaptureStdout();
    write_stdout("one line\n");
    write_stdout(text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "one line\n" + text);

    testing::internal::CaptureStderr();
    write_stderr("warning\n");
    write_stderr(text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning\n" + text);
}

TEST(Console, WriteToAClosedPipeIsIgnored) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);  // as the program runs
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);  // the reader has gone
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(stream);
        const Redirect redirect(stream, pipe_fds[1]);
        (stream == STDOUT_FILENO ? write_stdout : write_stderr)("nobody reads this\n");
        (stream == STDOUT_FILENO ? write_stdout : write_stderr)(long_text());
    }
    ::close(pipe_fds[1]);
    std::signal(SIGPIPE, previous);

    testing::internal::CaptureStdout();
    write_stdout("still writing\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "still writing\n");
}

// A non-blocking descriptor (inherited so from the process that reads the output) refuses writes
// while its reader is behind: the writer waits and goes on, nothing is cut.
TEST(Console, FullNonBlockingStreamIsWaitedOnNotCut) {
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(stream);
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
        const int capacity = ::fcntl(pipe_fds[0], F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);
        std::string text = long_text();
        while (text.size() < 3 * static_cast<std::size_t>(capacity)) text += long_text();

        std::string got;
        {
            const Redirect redirect(stream, pipe_fds[1]);
            ::close(pipe_fds[1]);  // the stream holds the only write end now
            std::atomic<bool> done{false};
            std::thread writer([&] {
                (stream == STDOUT_FILENO ? write_stdout : write_stderr)(text);
                done = true;
            });
            // The reader falls behind: nothing is read until the pipe is full or the writer gave up
            // (the rounds only guard against a hang).
            for (int round = 0; round < 6000 && !done; ++round) {
                int queued = 0;
                if (::ioctl(pipe_fds[0], FIONREAD, &queued) == 0 && queued >= capacity) break;
                ::usleep(10000);
            }
            char buffer[65536];
            for (;;) {
                pollfd readable{pipe_fds[0], POLLIN, 0};
                if (::poll(&readable, 1, 100) > 0) {
                    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
                    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
                } else if (done) {
                    break;
                }
            }
            writer.join();
        }
        ::close(pipe_fds[0]);
        ASSERT_EQ(got.size(), text.size());
        EXPECT_TRUE(got == text);
    }
}
