#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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
