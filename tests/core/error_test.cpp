/*
 * Tests the error helpers. `io_error_text` joins the C library's description of an errno value
 * with "(os error N)". The builders `fail`, `fail_library` and `fail_os` each fill only the detail
 * their kind uses. `guard_allocation` runs a callable returning a `Result`, turns allocation
 * exceptions into an `OutOfMemory` error and passes any other result through untouched.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "core/error.h"

TEST(IoErrorText, SystemDescriptionThenTheNumber) {
    for (int number : {ENOENT, EACCES, EPERM, ENOSPC, EEXIST}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(io_error_text(number), std::string(std::strerror(number)) + " (os error " +
                                             std::to_string(number) + ")");
    }
    // Pins the exact text for ENOENT as the platform's C library words it, on top of the general
    // form checked in the loop.
    EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
}

// Even for a number with no known meaning, `strerror` still gives some text, so the result is
// longer than the suffix alone and still ends in the number.
TEST(IoErrorText, UnknownNumberStillEndsInItsNumber) {
    const std::string text = io_error_text(98765);
    EXPECT_TRUE(text.ends_with(" (os error 98765)")) << text;
    EXPECT_GT(text.size(), std::string(" (os error 98765)").size()) << text;
}

TEST(ErrorBuilders, EachKindCarriesOnlyItsOwnDetail) {
    // `Error` compares as kind, text and number. `TooLarge` carries an empty text and 0, and a
    // library error carries its text with number 0.
    EXPECT_EQ(fail(ErrorKind::TooLarge).error(), (Error{ErrorKind::TooLarge, "", 0}));
    EXPECT_EQ(fail_library("bad Huffman table").error(), (Error{ErrorKind::Library, "bad Huffman table", 0}));
    // The number is kept beside its text, so the wording can tell the errors apart by number.
    for (int number : {ENOENT, EACCES, ENOSPC}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(fail_os(number).error(), (Error{ErrorKind::Io, io_error_text(number), number}));
    }
}

TEST(GuardAllocation, BadAllocBecomesOutOfMemory) {
    const Result<int> failed = guard_allocation([]() -> Result<int> { throw std::bad_alloc(); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (Error{ErrorKind::OutOfMemory, "", 0}));

    // `std::bad_array_new_length` derives from `std::bad_alloc`, so it is caught too, here through
    // a `Result<void>` callable.
    const Result<void> failed_void = guard_allocation([]() -> Result<void> { throw std::bad_array_new_length(); });
    ASSERT_FALSE(failed_void.has_value());
    EXPECT_EQ(failed_void.error().kind, ErrorKind::OutOfMemory);
}

TEST(GuardAllocation, OtherResultsPassThrough) {
    // Successful values, library errors and OS errors come back equal to what the callable
    // returned, in both the value and void forms.
    EXPECT_EQ(guard_allocation([]() -> Result<int> { return 42; }), Result<int>(42));
    const Result<int> library = guard_allocation([]() -> Result<int> { return fail_library("refused"); });
    EXPECT_EQ(library, Result<int>(fail_library("refused")));
    const Result<int> io = guard_allocation([]() -> Result<int> { return fail_os(EACCES); });
    EXPECT_EQ(io, Result<int>(fail_os(EACCES)));
    EXPECT_TRUE(guard_allocation([]() -> Result<void> { return {}; }).has_value());
    // Only allocation failures are caught.
    EXPECT_THROW(guard_allocation([]() -> Result<int> { throw std::runtime_error("not memory"); }),
                 std::runtime_error);
}
