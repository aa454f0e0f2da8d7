/*
 * Tests how the program finds its own executable and how it runs child processes.
 * executable_from_argv0 resolves argv[0] against a search path, and own_executable gives the path
 * recorded at start-up. spawn_self runs this test binary again under a child role named by its
 * first argument; the parent then exchanges bytes with it through send and receive calls. Each
 * call has a deadline and reports TimedOut when the deadline passes or Ended when the child is
 * gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "child_processes.h"
#include "dec/svg.h"
#include "support.h"
#include "util/subprocess.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// An absolute argv0 is kept even if it does not exist, and one with a slash is joined to the
// current directory without searching. A bare name is looked up in search-path order: c/tool is a
// directory and a/tool is not executable, so b/tool is the first match. An empty result means no
// match, or an empty argv0.
TEST(OwnExecutable, FoundFromArgv0OnTheSearchPathOrMadeAbsolute) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "c" / "tool");
    test_support::write_file(dir / "a" / "tool", "#!/bin/sh\n");  // not executable
    test_support::write_file(dir / "b" / "tool", "#!/bin/sh\n");
    // The execute bit is what separates b/tool from a/tool; without it the third case would find
    // nothing.
    ASSERT_EQ(::chmod((dir / "b" / "tool").c_str(), 0755), 0);
    const std::string a = (dir / "a").native(), b = (dir / "b").native(), c = (dir / "c").native();
    struct Case {
        const char* name;
        std::string argv0;
        std::string search_path;
        fs::path executable;
    };
    const Case cases[] = {
        {"absolute", "/opt/x/kestrin-cli", "", "/opt/x/kestrin-cli"},
        {"relative with a slash", "bin/kestrin-cli", b, fs::current_path() / "bin/kestrin-cli"},
        {"first executable file on the path", "tool", c + ":" + a + ":" + b, dir / "b" / "tool"},
        {"nowhere on the path", "tool", a, {}},
        {"no name", "", b, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(executable_from_argv0(c.argv0, c.search_path), c.executable);
    }
}

TEST(OwnExecutable, RecordedAtStartUp) {
    // The recorded path must be absolute and name the same file as /proc/self/exe, the kernel's
    // link to the running binary.
    EXPECT_TRUE(own_executable().is_absolute()) << own_executable();
    EXPECT_TRUE(fs::equivalent(own_executable(), "/proc/self/exe"));
}

TEST(ChildProcess, ExchangesEndByTheirDeadline) {
    auto child = spawn_self({std::string(test_support::STALLING_RENDERER_NAME), std::to_string(::getpid())});
    ASSERT_TRUE(child.has_value()) << child.error().detail;
    // Each call to soon makes a fresh deadline 30 ms ahead, so the send below gets its own wait
    // and not what is left of the receive's.
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(30); };
    std::uint8_t byte = 0;
    EXPECT_EQ(child->receive(&byte, 1, soon()), ChildIo::TimedOut);
    // More than the socket holds, to a child that reads nothing.
    const Bytes large(64 << 20, 0);
    EXPECT_EQ(child->send(large, soon()), ChildIo::TimedOut);

    // After SIGKILL the same receive must report Ended instead of TimedOut; the 20-second deadline
    // only guards against a hang.
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    EXPECT_EQ(child->receive(&byte, 1, std::chrono::steady_clock::now() + std::chrono::seconds(20)), ChildIo::Ended);
}

TEST(ChildProcess, StartOfAnExecutableThatIsNotThereFails) {
    // Both an empty path and a missing file must fail in the parent with an Io error that carries
    // ENOENT, and no child is made.
    for (const fs::path& executable : {fs::path(), fs::path("/nonexistent/kestrin-cli")}) {
        SCOPED_TRACE(executable);
        const auto child = spawn_child(executable, {"x"});
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().kind, ErrorKind::Io);
        EXPECT_EQ(child.error().os_error, ENOENT);
    }
}

// A child whose parent has ended before it could begin ends at once instead of serving.
TEST(ChildProcess, ChildToldOfAnotherParentEndsAtOnce) {
    // The child is given the test's own parent's pid instead of the test's pid, so the parent it
    // is told about is not its real one.
    auto child = spawn_self({std::string(SVG_RENDERER_NAME), std::to_string(::getppid())});
    ASSERT_TRUE(child.has_value()) << child.error().detail;
    std::uint8_t byte = 0;
    EXPECT_EQ(child->receive(&byte, 1, std::chrono::steady_clock::now() + std::chrono::seconds(20)), ChildIo::Ended);
    // A child that ends without serving does not count as having exited cleanly.
    EXPECT_FALSE(child->exited_cleanly());
}

}  // namespace
