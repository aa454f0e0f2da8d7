#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "support.h"
#include "util/console.h"
#include "util/interrupts.h"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// The signal handling changes the process for good, so each case runs in a child that the test
// forks at the statement: it shares the test's paths, and the test looks at what the child left.

// The first signal only asks the work to stop; the end of the run raises it again, so that the
// process ends by that very signal.
TEST(InterruptsDeathTest, FirstSignalSetsTheFlagAndTheRunEndsByIt) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                catch_interrupts();
                if (interrupted() || interrupt_flag().load()) std::_Exit(3);
                ::kill(::getpid(), signal);
                if (!interrupted() || !interrupt_flag().load()) std::_Exit(4);
                write_stderr("went on\n");
                end_if_interrupted();
                std::_Exit(5);
            },
            testing::KilledBySignal(signal), "^went on\n$");
    }
}

TEST(InterruptsDeathTest, NothingCaughtEndsNothing) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            catch_interrupts();
            end_if_interrupted();
            std::_Exit(interrupted() ? 3 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// A second signal removes the temporaries registered at that moment and ends the process by that
// signal at once; a name forgotten before (a published file) is left alone.
TEST(InterruptsDeathTest, SecondSignalRemovesTheRegisteredTemporariesAndEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    for (const char* name : {".a.kestrin-1", ".b.kestrin-2", "published"}) write_file(dir / name, std::string("x"));
    EXPECT_EXIT(
        {
            catch_interrupts();
            if (register_temporary((dir / ".a.kestrin-1").native()) < 0) std::_Exit(3);
            if (register_temporary((dir / ".b.kestrin-2").native()) < 0) std::_Exit(3);
            const int published = register_temporary((dir / "published").native());
            forget_temporary(published);
            ::kill(::getpid(), SIGINT);
            if (!fs::exists(dir / ".a.kestrin-1")) std::_Exit(4);  // the first signal removes nothing
            ::kill(::getpid(), SIGTERM);
            std::_Exit(5);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(test_support::names_in(dir.path()), std::vector<std::string>{"published"});
}

TEST(InterruptTemporaries, FullTableAndOverlongPathsAreNotKept) {
    std::vector<int> slots;
    for (std::size_t k = 0; k < TEMPORARY_SLOTS; ++k) {
        slots.push_back(register_temporary("/tmp/.t.kestrin-" + std::to_string(k)));
        ASSERT_GE(slots.back(), 0);
    }
    EXPECT_EQ(register_temporary("/tmp/.one-too-many"), -1);
    forget_temporary(slots[7]);
    EXPECT_EQ(register_temporary("/tmp/.reused"), slots[7]);
    EXPECT_EQ(register_temporary(std::string(TEMPORARY_PATH_MAX, 'a')), -1);
    forget_temporary(-1);  // nothing kept, nothing to forget
    for (const int slot : slots) forget_temporary(slot);
    EXPECT_GE(register_temporary(std::string(TEMPORARY_PATH_MAX - 1, 'a')), 0);
}
