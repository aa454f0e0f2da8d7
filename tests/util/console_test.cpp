#include <gtest/gtest.h>

#include <csignal>
#include <string>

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
