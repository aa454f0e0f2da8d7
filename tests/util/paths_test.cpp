#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/paths.h"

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
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

TEST(Extensions, LowercaseExtensionAndSupport) {
    struct Case {
        std::string path;
        std::string extension;
        bool supported;
    };
    const Case cases[] = {
        {"photo.JPEG", "jpeg", true},
        {"scan.TIF", "tif", true},
        {"archive.tar.gz", "gz", false},
        {"README", "", false},
        {"album/photo.JPG/", "jpg", true},
        {"dir.d/file", "", false},
        {".jpg", "", false},
        {".hidden", "", false},
        {"photo.", "", false},
        {".hidden.PNG", "png", true},
        {"..jpg", "jpg", true},
        {"a/..", "", false},
        {"/", "", false},
        {"", "", false},
        {"x.jpeg2", "jpeg2", false},
        {"x.Jpeg", "jpeg", true},
        {"photo.PN\u00C9", "pn\u00C9", false},
        {"bad.p\xFFng", "", false},
        {"bad\xFF\xFE.png", "png", true},
        {"img.jpg.txt", "txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lowercase_extension(c.path), c.extension);
        EXPECT_EQ(is_supported_input(c.path), c.supported);
    }
}

TEST(Extensions, AllFourteenSupported) {
    const char* supported[] = {"jpg", "jpe", "jpeg", "jfif", "png", "webp", "avif",
                               "tif", "tiff", "gif", "bmp", "svg", "heic", "heif"};
    for (const char* ext : supported) {
        SCOPED_TRACE(ext);
        std::string upper = std::string("f.") + ext;
        for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        EXPECT_TRUE(is_supported_input(std::string("dir/f.") + ext));
        EXPECT_TRUE(is_supported_input(upper));
    }
    for (const char* ext : {"txt", "jp", "pngx", "heics", "svgz", "ico", "jxl"}) {
        SCOPED_TRACE(ext);
        EXPECT_FALSE(is_supported_input(std::string("f.") + ext));
    }
}
