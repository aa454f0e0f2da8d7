#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "image/messages.h"
#include "support.h"

namespace {

using test_support::repeat;

std::string detail(std::string_view text) { return std::string(MSG_PROCESSING_FAILED_DETAIL_PREFIX) + std::string(text); }

}  // namespace

TEST(FriendlyErrorMessage, WordsAnyTextAsAFixedMessageOrTheDetailForm) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        // Blank texts.
        {"", std::string(MSG_PROCESSING_FAILED)},
        {" \t \t ", std::string(MSG_PROCESSING_FAILED)},
        {"\u3000\u3000", std::string(MSG_PROCESSING_FAILED)},
        {"\u00A0\u0085\u2028\u205F\r\n", std::string(MSG_PROCESSING_FAILED)},
        // Texts that are already user messages: trimmed, otherwise unchanged, keywords ignored.
        {"  无法识别图片格式\u3000", std::string(MSG_UNRECOGNIZED_FORMAT)},
        {"\t没有读写权限 ", std::string(MSG_NO_PERMISSION)},
        {"图片 unsupported, not found, invalid", "图片 unsupported, not found, invalid"},
        {"文件不存在 permission", "文件不存在 permission"},
        {"处理失败：Invalid thing", "处理失败：Invalid thing"},
        // Unknown formats, in any ASCII case; these words win over every other kind.
        {"UNSUPPORTED", std::string(MSG_UNRECOGNIZED_FORMAT)},
        {"Unrecognized image", std::string(MSG_UNRECOGNIZED_FORMAT)},
        {"Unknown Format: foo", std::string(MSG_UNRECOGNIZED_FORMAT)},
        {"unsupported codec and file not found", std::string(MSG_UNRECOGNIZED_FORMAT)},
        // Full-width letters are not lowered and match nothing.
        {"ＵＮＳＵＰＰＯＲＴＥＤ", detail("ＵＮＳＵＰＰＯＲＴＥＤ")},
        // "not supported" is not "unsupported".
        {"The image format is not supported", detail("The image format is not supported")},
        // Missing files; these words win over permission and damage words.
        {"Entity NOT FOUND", std::string(MSG_FILE_NOT_FOUND)},
        {"No such file or directory", std::string(MSG_FILE_NOT_FOUND)},
        {"failed (os error 2)", std::string(MSG_FILE_NOT_FOUND)},
        {"os error 2", std::string(MSG_FILE_NOT_FOUND)},
        {"os error 21 then os error 2.", std::string(MSG_FILE_NOT_FOUND)},
        {"not found but permission and invalid", std::string(MSG_FILE_NOT_FOUND)},
        // Permissions, by word or by error number 13 or 1; these win over damage words.
        {"Permission denied", std::string(MSG_NO_PERMISSION)},
        {"x (os error 13)", std::string(MSG_NO_PERMISSION)},
        {"x (os error 1)", std::string(MSG_NO_PERMISSION)},
        {"os error 1", std::string(MSG_NO_PERMISSION)},
        {"os error 130, os error 13", std::string(MSG_NO_PERMISSION)},
        {"invalid permission", std::string(MSG_NO_PERMISSION)},
        // Numbered keywords followed by a further digit match nothing.
        {"x (os error 28)", detail("x (os error 28)")},
        {"x (os error 12)", detail("x (os error 12)")},
        {"x (os error 131)", detail("x (os error 131)")},
        {"os error 20", detail("os error 20")},
        // Damage: plain substrings, no word boundaries.
        {"Corrupt JPEG data", std::string(MSG_IMAGE_DAMAGED)},
        {"Premature end of file", std::string(MSG_IMAGE_DAMAGED)},
        {"TRUNCATED stream", std::string(MSG_IMAGE_DAMAGED)},
        {"ERR_INVALIDARG", std::string(MSG_IMAGE_DAMAGED)},
        {"spng_invalid_size", std::string(MSG_IMAGE_DAMAGED)},
        // Detail form keeps case and inner white space, trims the ends.
        {"  Out Of  Memory\tNow\u3000", detail("Out Of  Memory\tNow")},
        // Stray bytes are repaired rather than passed on.
        {"bad \xFF byte", detail("bad \uFFFD byte")},
        // A library's display text with the system's error text inside it.
        {"io: No such file or directory (os error 2)", std::string(MSG_FILE_NOT_FOUND)},
        {" chunk CRC mismatch ", detail("chunk CRC mismatch")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string once = friendly_error_message(c.text);
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(friendly_error_message(once), once);
    }
}

TEST(FriendlyErrorMessage, EveryMessageMapsToItself) {
    const std::string_view fixed[] = {
        MSG_UNRECOGNIZED_FORMAT, MSG_UNREADABLE_IMAGE, MSG_IMAGE_TOO_LARGE, MSG_FILE_NOT_FOUND,
        MSG_NO_PERMISSION,       MSG_IMAGE_DAMAGED,    MSG_PROCESSING_FAILED,
    };
    for (std::string_view message : fixed) {
        SCOPED_TRACE(message);
        EXPECT_EQ(friendly_error_message(message), message);
        EXPECT_EQ(friendly_error_message(std::string(" \u3000") + std::string(message) + "\n"), message);
    }
    for (const std::string& d : {detail("UNSUPPORTED"), detail("os error 2"), detail(repeat("界", 120)), detail("")}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(friendly_error_message(d), d);
    }
}

TEST(FriendlyErrorMessage, DetailCutCountsCodePoints) {
    struct Case {
        std::string text;
        std::string expected_detail;
    };
    const Case cases[] = {
        {repeat("界", 120), repeat("界", 120)},
        {repeat("界", 121), repeat("界", 120)},
        {repeat("a", 119) + "😀", repeat("a", 119) + "😀"},
        {repeat("a", 119) + "😀b", repeat("a", 119) + "😀"},
        {repeat("a", 120) + "😀", repeat("a", 120)},
        {repeat("é", 120) + "\u3000\u3000", repeat("é", 120)},
        {"\u3000" + repeat("é", 121), repeat("é", 120)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string out = friendly_error_message(c.text);
        EXPECT_EQ(out, detail(c.expected_detail));
    }
}

TEST(IoErrorMessage, KindFirstThenTheSystemText) {
    struct Case {
        int error_number;
        std::string expected;
    };
    const Case cases[] = {
        {ENOENT, std::string(MSG_FILE_NOT_FOUND)},
        {EACCES, std::string(MSG_NO_PERMISSION)},
        {EPERM, std::string(MSG_NO_PERMISSION)},
        {EEXIST, detail("File exists (os error 17)")},
        {EISDIR, detail("Is a directory (os error 21)")},
        {ENOSPC, detail("No space left on device (os error 28)")},
        {ENOMEM, detail("Cannot allocate memory (os error 12)")},
        {EIO, detail("Input/output error (os error 5)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_number);
        EXPECT_EQ(io_error_message(c.error_number), c.expected);
        // The system's own text says the same: by kind and by keyword agree.
        EXPECT_EQ(friendly_error_message(io_error_text(c.error_number)), c.expected);
        // A failed system call reaches the user the same way.
        EXPECT_EQ(user_message(fail_os(c.error_number).error()), c.expected);
    }
    // A number the system has no name for still shows its number.
    const std::string unknown = io_error_message(99999);
    EXPECT_TRUE(unknown.starts_with(MSG_PROCESSING_FAILED_DETAIL_PREFIX)) << unknown;
    EXPECT_TRUE(unknown.ends_with(" (os error 99999)")) << unknown;
}

TEST(UserMessage, EveryKindOfError) {
    struct Case {
        const char* name;
        ErrorKind kind;
        std::string detail;
        int os_error;
        std::string expected;
    };
    const Case cases[] = {
        {"unrecognized format", ErrorKind::UnrecognizedFormat, "", 0, std::string(MSG_UNRECOGNIZED_FORMAT)},
        {"unreadable image", ErrorKind::UnreadableImage, "", 0, std::string(MSG_UNREADABLE_IMAGE)},
        {"too large", ErrorKind::TooLarge, "", 0, std::string(MSG_IMAGE_TOO_LARGE)},
        {"out of memory", ErrorKind::OutOfMemory, "", 0, "处理失败：Memory limit exceeded"},
        {"failed", ErrorKind::Failed, "", 0, std::string(MSG_PROCESSING_FAILED)},
        // The kinds without a text of their own keep their message whatever detail they carry.
        {"too large with a text", ErrorKind::TooLarge, "file not found", 0, std::string(MSG_IMAGE_TOO_LARGE)},
        {"failed with a text", ErrorKind::Failed, "Corrupt data", 0, std::string(MSG_PROCESSING_FAILED)},
        // A system error goes by its number first.
        {"io not found", ErrorKind::Io, "whatever", ENOENT, std::string(MSG_FILE_NOT_FOUND)},
        {"io access", ErrorKind::Io, "whatever", EACCES, std::string(MSG_NO_PERMISSION)},
        {"io permission", ErrorKind::Io, "whatever", EPERM, std::string(MSG_NO_PERMISSION)},
        {"io other", ErrorKind::Io, "whatever", ENOSPC, detail("No space left on device (os error 28)")},
        // A library's text is worded like any other text.
        {"library text", ErrorKind::Library, "failed to fill whole buffer", 0, detail("failed to fill whole buffer")},
        {"library keyword", ErrorKind::Library, "invalid data", 0, std::string(MSG_IMAGE_DAMAGED)},
        {"library blank", ErrorKind::Library, "  ", 0, std::string(MSG_PROCESSING_FAILED)},
        {"library long text", ErrorKind::Library, repeat("x", 130), 0, detail(repeat("x", 120))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = user_message(Error{c.kind, c.detail, c.os_error});
        EXPECT_EQ(message, c.expected);
        EXPECT_EQ(friendly_error_message(message), message);
    }
    // Errors as the pipeline makes them.
    EXPECT_EQ(user_message(fail_os(ENOSPC).error()), detail("No space left on device (os error 28)"));
    EXPECT_EQ(user_message(fail_library("Unknown format: foo").error()), MSG_UNRECOGNIZED_FORMAT);
    EXPECT_EQ(user_message(fail(ErrorKind::TooLarge).error()), MSG_IMAGE_TOO_LARGE);
}

// The palette quantiser fails with one of these names; each reaches the user through the wording.
TEST(UserMessage, QuantiserFailureNames) {
    struct Case {
        std::string_view name;
        std::string expected;
    };
    const Case cases[] = {
        {"QUALITY_TOO_LOW", detail("QUALITY_TOO_LOW")},
        {"VALUE_OUT_OF_RANGE", detail("VALUE_OUT_OF_RANGE")},
        {"OUT_OF_MEMORY", detail("OUT_OF_MEMORY")},
        {"ABORTED", detail("ABORTED")},
        {"BUFFER_TOO_SMALL", detail("BUFFER_TOO_SMALL")},
        {"INTERNAL_ERROR", detail("INTERNAL_ERROR")},
        {"INVALID_POINTER", std::string(MSG_IMAGE_DAMAGED)},
        {"UNSUPPORTED", std::string(MSG_UNRECOGNIZED_FORMAT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(friendly_error_message(c.name), c.expected);
        EXPECT_EQ(user_message(fail_library(std::string(c.name)).error()), c.expected);
    }
}
