/*
 * Checks three path helpers against tables of inputs and expected results: file_name_component
 * picks the last real component of a path or reports none, lowercase_extension takes the extension
 * of that component in lowercase, and path_text turns a filesystem path into displayable text.
 * Each case runs under SCOPED_TRACE with its input, so a failure names the path that caused it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "util/paths.h"

// Trailing slashes and "." components are skipped on the way back to a name, while "..", "."
// alone, the root or an empty path leave no name; a name that merely starts with dots, such as
// "..jpg", counts as an ordinary name.
TEST(Extensions, FileNameComponent) {
    struct Case {
        std::string path;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"/", std::nullopt},
        {"///", std::nullopt},
        {".", std::nullopt},
        {"./", std::nullopt},
        {"./.", std::nullopt},
        {"..", std::nullopt},
        {"a/..", std::nullopt},
        {"a/../", std::nullopt},
        {"photo.jpg", "photo.jpg"},
        {"/photo.jpg", "photo.jpg"},
        {"album/photo.JPG/", "photo.JPG"},
        {"album//photo.JPG//", "photo.JPG"},
        {"album/photo.JPG/.", "photo.JPG"},
        {"album/photo.JPG/././/", "photo.JPG"},
        {"./photo.png", "photo.png"},
        {"../x/..jpg", "..jpg"},
        {"a/./b", "b"},
        {"/..a", "..a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<std::string_view> got = file_name_component(c.path);
        // Comparing presence first with ASSERT ends the case on a mismatch, so *c.expected below
        // is only read when both sides hold a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

// The extension follows the last dot of the last component; a dot that only opens the name
// (".jpg", ".hidden") or ends it ("photo.") gives an empty extension, while ".hidden.PNG" gives
// "png".
TEST(Extensions, LowercaseExtensionOfTheLastComponent) {
    struct Case {
        std::string path;
        std::string extension;
    };
    const Case cases[] = {
        {"photo.JPEG", "jpeg"},
        {"scan.TIF", "tif"},
        {"archive.tar.gz", "gz"},
        {"README", ""},
        {"album/photo.JPG/", "jpg"},
        {"album/photo.JPG/.", "jpg"},
        {"dir.d/file", ""},
        {".jpg", ""},
        {".hidden", ""},
        {"photo.", ""},
        {".hidden.PNG", "png"},
        {"..jpg", "jpg"},
        {"a/..", ""},
        {"/", ""},
        {"", ""},
        {"x.jpeg2", "jpeg2"},
        {"x.Jpeg", "jpeg"},
        {"photo.PN\u00C9", "pn\u00C9"},  // only ASCII letters are lowered
        {"bad.p\xFFng", ""},              // an extension that is not UTF-8 is none
        {"bad\xFF\xFE.png", "png"},        // the bytes before the dot play no part
        {"img.jpg.txt", "txt"},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the non-UTF-8 bytes in the inputs, so the trace stays readable.
        SCOPED_TRACE(testing::PrintToString(c.path));
        EXPECT_EQ(lowercase_extension(c.path), c.extension);
    }
}

// Well-formed UTF-8 passes through unchanged; each bad byte becomes its own U+FFFD, while a
// sequence that is only cut short gives one.
TEST(PathText, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {"album/photo.jpg", "album/photo.jpg"},
        {"相册/照片.PNG", "相册/照片.PNG"},
        {"bad\xFF\xFE.png", "bad\uFFFD\uFFFD.png"},
        {"cut\xE4\xB8/x.jpg", "cut\uFFFD/x.jpg"},  // a truncated sequence is one replacement
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        EXPECT_EQ(path_text(std::filesystem::path(c.path)), c.text);
    }
}
