/*
 * Tests the output-file helpers create_output_directories, write_output_file and copy_original.
 * Each test runs them in a fresh TempDir and then checks the directory listing, the file contents
 * and the permission bits left behind. Failures are expected as Io errors that carry the system
 * error number, and expect_os_error also requires that number inside the user message. A final
 * death test forks a child that catches SIGINT and raises it, then checks that each writer refuses
 * with ECANCELED, while the parent confirms that the directory is unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/output_file.h"
#include "core/error.h"
#include "image/messages.h"
#include "support.h"
#include "util/interrupts.h"

namespace fs = std::filesystem;
using test_support::names_in;
using test_support::TempDir;

namespace {

// Expects a failed system call with this error number.
void expect_os_error(const Result<void>& result, int number) {
    // ASSERT only returns from this helper, but it stops error() from being read on a successful
    // result.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::Io);
    EXPECT_EQ(result.error().os_error, number);
    // The user message must embed the number, for EEXIST the text "(os error " followed by its
    // value and ")", and the whole message is printed when it does not.
    EXPECT_NE(user_message(result.error()).find("(os error " + std::to_string(number) + ")"), std::string::npos)
        << user_message(result.error());
}

// The mode a newly created entry ends up with when created with mode, e.g. 0666 under a umask of
// 022 gives 0644.
fs::perms mode_under_umask(unsigned mode) { return static_cast<fs::perms>(mode & ~test_support::current_umask()); }

}  // namespace

// ---- directories ----------------------------------------------------------------------------

TEST(OutputDirectories, MakesEveryMissingAncestorAndAcceptsWhatExists) {
    TempDir dir;
    ASSERT_TRUE(create_output_directories(dir / "a" / "b" / "c").has_value());
    for (const fs::path& made : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) {
        SCOPED_TRACE(made.string());
        EXPECT_TRUE(fs::is_directory(made));
        // Every ancestor made on the way, not only the last one, gets 0777 reduced by the umask.
        EXPECT_EQ(fs::status(made).permissions(), mode_under_umask(0777));
    }
    // Already there, also spelt with a trailing separator.
    EXPECT_TRUE(create_output_directories(dir / "a" / "b").has_value());
    // A trailing empty component, spelling the path with a final separator, must also count as
    // existing.
    EXPECT_TRUE(create_output_directories(dir / "a" / "b" / "").has_value());
    EXPECT_TRUE(create_output_directories(dir.path()).has_value());
    // The repeated calls created nothing beside c.
    EXPECT_EQ(names_in(dir / "a" / "b"), std::vector<std::string>{"c"});
}

TEST(OutputDirectories, FileInTheWayIsTheSystemError) {
    TempDir dir;
    test_support::write_file(dir / "blocker", std::string("a file"));
    expect_os_error(create_output_directories(dir / "blocker"), EEXIST);         // the name itself is taken
    expect_os_error(create_output_directories(dir / "blocker" / "sub"), ENOTDIR);  // an ancestor's name is
    // Both refusals left the blocking file's content untouched.
    EXPECT_EQ(test_support::read_file(dir / "blocker"), "a file");
}

// ---- writing --------------------------------------------------------------------------------

TEST(OutputWrite, WritesTheBytesWithTheUmaskAppliedAndNoTemporaryLeft) {
    TempDir dir;
    const Bytes bytes = {0, 1, 2, 3, 250, 251, 252, 253};
    // The third argument is false here, so no existing file may be replaced; the same flag is
    // exercised against existing files in NoReplaceKeepsWhatAppeared.
    ASSERT_TRUE(write_output_file(dir / "x.png", bytes, false).has_value());
    EXPECT_EQ(test_support::read_file(dir / "x.png"), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(fs::status(dir / "x.png").permissions(), mode_under_umask(0666));
    // Only the final name is listed, so any intermediate file used while writing was renamed or
    // removed.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.png"});

    // An empty output and a name at the length limit of the file system.
    ASSERT_TRUE(write_output_file(dir / "empty.png", Bytes{}, false).has_value());
    EXPECT_EQ(fs::file_size(dir / "empty.png"), 0u);
    const std::string longest(255, 'n');
    ASSERT_TRUE(write_output_file(dir / longest, bytes, true).has_value());
    EXPECT_EQ(fs::file_size(dir / longest), bytes.size());
    // names_in returns sorted names: "empty.png" before the 255 'n' name before "x.png".
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty.png", longest, "x.png"}));
}

TEST(OutputWrite, FailedWritesLeaveNothingBehind) {
    TempDir dir;
    const Bytes bytes(1000, 7);

    // A name the file system refuses.
    expect_os_error(write_output_file(dir / std::string(300, 'n'), bytes, true), ENAMETOOLONG);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A directory stands at the name.
    fs::create_directory(dir / "taken");
    // Only failure is required here, not a particular error number.
    EXPECT_FALSE(write_output_file(dir / "taken", bytes, true).has_value());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

    // A missing directory: nothing is created.
    EXPECT_FALSE(write_output_file(dir / "nowhere" / "x.png", bytes, true).has_value());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(OutputWrite, NoReplaceKeepsWhatAppeared) {
    TempDir dir;
    const Bytes bytes(10, 1);
    test_support::write_file(dir / "x.png", std::string("first"));
    // A dangling link must count as an existing name: writing without replace may neither follow
    // it nor create its target.
    fs::create_symlink(dir / "missing-target", dir / "dangling.png");

    for (const char* name : {"x.png", "dangling.png"}) {
        SCOPED_TRACE(name);
        const auto r = write_output_file(dir / name, bytes, false);
        expect_os_error(r, EEXIST);
        ASSERT_FALSE(r.has_value());
        // The message is exactly the friendly text for EEXIST, with no path or other text added.
        EXPECT_EQ(user_message(r.error()), friendly_error_message(io_error_text(EEXIST)));
    }
    EXPECT_EQ(test_support::read_file(dir / "x.png"), "first");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling.png")));
    EXPECT_FALSE(fs::exists(dir / "missing-target"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling.png", "x.png"}));

    ASSERT_TRUE(write_output_file(dir / "new.png", bytes, false).has_value());
    EXPECT_EQ(fs::file_size(dir / "new.png"), 10u);
    // With replace set, the same existing name is overwritten by the 10 bytes.
    ASSERT_TRUE(write_output_file(dir / "x.png", bytes, true).has_value());
    EXPECT_EQ(fs::file_size(dir / "x.png"), 10u);
}

// ---- copying a kept input -------------------------------------------------------------------

TEST(OutputCopy, ContentAndPermissionBits) {
    TempDir dir;
    test_support::write_file(dir / "in.jpg", std::string(300000, 'q'));
    // 0640 is set explicitly so that copying the source mode is distinguishable from a
    // umask-derived default.
    fs::permissions(dir / "in.jpg", static_cast<fs::perms>(0640));
    // Neither a nor b exists yet; the copy creates the destination's missing directories.
    ASSERT_TRUE(copy_original(dir / "in.jpg", dir / "a" / "b" / "out.jpg", false).has_value());
    EXPECT_EQ(test_support::read_file(dir / "a" / "b" / "out.jpg"), std::string(300000, 'q'));
    // The copy keeps the source's exact bits rather than applying the umask.
    EXPECT_EQ(fs::status(dir / "a" / "b" / "out.jpg").permissions(), static_cast<fs::perms>(0640));
    EXPECT_EQ(names_in(dir / "a" / "b"), std::vector<std::string>{"out.jpg"});

    // Without replace an existing file stays.
    test_support::write_file(dir / "other.jpg", std::string("other"));
    const auto refused = copy_original(dir / "in.jpg", dir / "other.jpg", false);
    expect_os_error(refused, EEXIST);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(user_message(refused.error()), friendly_error_message(io_error_text(EEXIST)));
    EXPECT_EQ(test_support::read_file(dir / "other.jpg"), "other");
    ASSERT_TRUE(copy_original(dir / "in.jpg", dir / "other.jpg", true).has_value());
    EXPECT_EQ(fs::file_size(dir / "other.jpg"), 300000u);

    // A missing source fails with ENOENT and that fixed message even with replace set, and no
    // destination file is created.
    const auto missing = copy_original(dir / "gone.jpg", dir / "copy.jpg", true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_error, ENOENT);
    EXPECT_EQ(user_message(missing.error()), "文件不存在或已被移动");
    EXPECT_FALSE(fs::exists(dir / "copy.jpg"));
}

TEST(OutputCopy, DirectoryThatCannotBeMadeIsTheSystemError) {
    TempDir dir;
    test_support::write_file(dir / "in.jpg", std::string("input"));
    test_support::write_file(dir / "blocker", std::string("a file"));
    // Making the directory blocker fails with EEXIST since a file holds the name; one level deeper
    // the file is an ancestor, giving ENOTDIR.
    expect_os_error(copy_original(dir / "in.jpg", dir / "blocker" / "out.jpg", true), EEXIST);
    expect_os_error(copy_original(dir / "in.jpg", dir / "blocker" / "sub" / "out.jpg", true), ENOTDIR);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocker", "in.jpg"}));
}

TEST(OutputCopy, NeverOntoItself) {
    TempDir dir;
    const std::string content = "the one and only input";
    test_support::write_file(dir / "in.jpg", content);
    fs::create_symlink(dir / "in.jpg", dir / "link.jpg");
    fs::create_hard_link(dir / "in.jpg", dir / "hard.jpg");
    // A path relative to the current directory that names the same input.
    const fs::path relative = fs::relative(dir / "in.jpg");
    ASSERT_TRUE(relative.is_relative());

    // Four other spellings of the destination: a symlink, a hard link, the relative path, and a
    // path through sub and ".." ending in IN.jpg; the final listing shows sub created and no
    // IN.jpg file.
    const fs::path destinations[] = {dir / "link.jpg", dir / "hard.jpg", relative, dir / "sub" / ".." / "IN.jpg"};
    for (const fs::path& destination : destinations) {
        SCOPED_TRACE(destination.string());
        // With either replace setting the call must succeed and leave the input intact, so replace
        // being false does not turn the existing name into EEXIST.
        for (const bool replace : {true, false}) {
            EXPECT_TRUE(copy_original(dir / "in.jpg", destination, replace).has_value());
            EXPECT_EQ(test_support::read_file(dir / "in.jpg"), content);
        }
    }
    // The symlink was not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.jpg")));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"hard.jpg", "in.jpg", "link.jpg", "sub"}));
}

// ---- an interrupted process -----------------------------------------------------------------

// A new file, a replaced one and a copy, each refused as cancelled.
bool every_output_cancelled(const fs::path& dir) {
    const Bytes bytes(1000, 7);
    const Result<void> attempts[] = {
        write_output_file(dir / "new.png", bytes, false),
        write_output_file(dir / "old.png", bytes, true),
        copy_original(dir / "in.jpg", dir / "copy.jpg", false),
    };
    for (const Result<void>& attempt : attempts) {
        // Any success, or any error other than ECANCELED, fails the check, making the child exit
        // with 3.
        if (attempt || attempt.error().os_error != ECANCELED) return false;
    }
    return true;
}

// Once SIGINT or SIGTERM has been caught, no output file is begun or published, and what exists
// stays as it was. Run in a child forked at the statement, since catching the signal changes the
// process for good.
TEST(OutputInterruptedDeathTest, NothingIsBegunOrPublished) {
    // The fast style forks directly without re-running the test binary, so the child works in the
    // parent's TempDir.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    test_support::write_file(dir / "in.jpg", std::string("input"));
    test_support::write_file(dir / "old.png", std::string("earlier output"));
    // std::_Exit skips destructors and atexit handlers, so the child's copy of TempDir is not
    // destroyed in the child; only exit code 0 passes.
    EXPECT_EXIT(
        {
            catch_interrupts();
            ::kill(::getpid(), SIGINT);
            std::_Exit(every_output_cancelled(dir.path()) ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    // Back in the parent: no new.png or copy.jpg exists, and old.png keeps its earlier content.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"in.jpg", "old.png"}));
    EXPECT_EQ(test_support::read_file(dir / "old.png"), "earlier output");
}
