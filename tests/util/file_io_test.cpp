#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file_io.h"
#include "support.h"

TEST(ReadWholeFile, ReturnsEveryByte) {
    const test_support::TempDir dir;
    std::string content(70000, '\0');  // larger than one read, with zero bytes inside
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    test_support::write_file(dir / "data.bin", content);
    const auto bytes = read_whole_file(dir / "data.bin");
    ASSERT_TRUE(bytes.has_value()) << bytes.error().detail;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
}

TEST(ReadWholeFile, EmptyFileGivesNoBytes) {
    const test_support::TempDir dir;
    test_support::write_file(dir / "empty", std::string());
    const auto bytes = read_whole_file(dir / "empty");
    ASSERT_TRUE(bytes.has_value()) << bytes.error().detail;
    EXPECT_TRUE(bytes->empty());
}

TEST(ReadWholeFile, FailureIsAnIoErrorWithItsNumber) {
    const test_support::TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path path;
        int error_number;
    };
    const Case cases[] = {
        {"missing file", dir / "missing.jpg", ENOENT},
        {"directory", dir.path(), EISDIR},  // opens, then the read fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failed = read_whole_file(c.path);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), (Error{ErrorKind::Io, io_error_text(c.error_number), c.error_number}));
    }
}

// An input swapped for a FIFO, a device or a directory is refused at once: the open never waits for
// a writer, and nothing that never ends is read.
TEST(OpenInputFile, OnlyARegularFileOpensAndNothingWaits) {
    const test_support::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.png");
    test_support::write_file(dir / "real.png", std::string("pixels"));
    std::filesystem::create_symlink(dir / "real.png", dir / "link.png");
    const Error not_regular{ErrorKind::Library, "not a regular file", 0};
    struct Case {
        const char* name;
        std::filesystem::path path;
        Error error;
    };
    const Case cases[] = {
        {"FIFO", dir / "pipe.png", not_regular},
        {"link to a device", dir / "zero.png", not_regular},
        {"device", "/dev/null", not_regular},
        {"directory", dir.path(), Error{ErrorKind::Io, io_error_text(EISDIR), EISDIR}},
        {"missing", dir / "missing.png", Error{ErrorKind::Io, io_error_text(ENOENT), ENOENT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = open_input_file(c.path);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.error);
        const auto read = read_whole_file(c.path);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.error);
    }
    // A link to a regular file is that file.
    const auto opened = open_input_file(dir / "link.png");
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    EXPECT_GE(opened->get(), 0);
    const auto read = read_whole_file(dir / "link.png");
    ASSERT_TRUE(read.has_value()) << read.error().detail;
    EXPECT_EQ(std::string(read->begin(), read->end()), "pixels");
}

// A regular file may hold more than its size says (it grew, or the system makes it up as it is
// read): the read stops at the size and the allowance for growth.
TEST(ReadWholeFile, ReadsNoFurtherThanTheSizeAndTheAllowance) {
    // The page map of a process says it is empty, yet reads on for the whole address space.
    const std::filesystem::path endless = "/proc/self/pagemap";
    {
        const UniqueFd probe(::open(endless.c_str(), O_RDONLY | O_CLOEXEC));
        char bytes[8];
        if (probe.get() < 0 || ::read(probe.get(), bytes, sizeof bytes) != 8) GTEST_SKIP() << "no readable " << endless;
    }
    const auto bytes = read_whole_file(endless);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().detail;
    EXPECT_EQ(bytes->size(), FILE_GROWTH_ALLOWANCE);
}
