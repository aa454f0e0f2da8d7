#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "image/formats.h"
#include "util/paths.h"

namespace {

// Every input extension, and the format name each one stands for.
constexpr std::pair<std::string_view, std::string_view> INPUTS[] = {
    {"jpg", "jpeg"}, {"jpe", "jpeg"}, {"jpeg", "jpeg"}, {"jfif", "jpeg"}, {"png", "png"},
    {"webp", "webp"}, {"avif", "avif"}, {"tif", "tiff"}, {"tiff", "tiff"}, {"gif", "gif"},
    {"bmp", "bmp"},  {"svg", "svg"},   {"heic", "heif"}, {"heif", "heif"},
};

constexpr std::string_view OUTPUT_FORMATS[] = {"jpeg", "png", "webp", "avif", "tiff"};

constexpr ReaderFormat READER_FORMATS[] = {ReaderFormat::Png,  ReaderFormat::Jpeg, ReaderFormat::Gif, ReaderFormat::WebP,
                                           ReaderFormat::Tiff, ReaderFormat::Bmp,  ReaderFormat::Avif};

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
}

}  // namespace

// ---- inputs -------------------------------------------------------------------------------------

TEST(SupportedInput, EveryInputExtensionInAnyCaseAndNothingElse) {
    for (const auto& [extension, name] : INPUTS) {
        SCOPED_TRACE(extension);
        EXPECT_TRUE(is_supported_input("dir/photo." + std::string(extension)));
        EXPECT_TRUE(is_supported_input("photo." + upper(extension)));
    }
    for (const char* path : {"f.txt", "f.jp", "f.pngx", "f.heics", "f.svgz", "f.ico", "f.jxl", "f.jpeg2", "README",
                             ".jpg", ".hidden", "photo.", "png", "f.jpg.txt", "archive.tar.gz", "dir.d/file", "a/..",
                             "/", "", "f.PN\u00C9", "bad.p\xFFng"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(path)));
        EXPECT_FALSE(is_supported_input(path));
    }
    // The extension of the last component counts, whatever the bytes before its dot.
    for (const char* path : {".hidden.PNG", "album/photo.JPG/", "..jpg", "x.Jpeg", "bad\xFF\xFE.png"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(path)));
        EXPECT_TRUE(is_supported_input(path));
    }
}

// The extension, not the content, picks the decoder; only the reader route reads a hint, and every
// supported extension on it has one, so the content is never guessed for a supported input.
TEST(Routes, HeifAndSvgHaveTheirOwnRouteAndEveryOtherInputAHint) {
    for (const auto& [extension, name] : INPUTS) {
        SCOPED_TRACE(extension);
        const Route route = route_of(extension);
        if (name == "heif") {
            EXPECT_EQ(route, Route::Heif);
        } else if (name == "svg") {
            EXPECT_EQ(route, Route::Svg);
        } else {
            EXPECT_EQ(route, Route::Reader);
            EXPECT_NE(format_hint(extension), ReaderFormat::None);
            // The hinted decoder reports the name the extension stands for.
            EXPECT_EQ(detected_format_name(format_hint(extension)), name);
        }
    }
    EXPECT_EQ(format_hint("jfif"), ReaderFormat::Jpeg);
    EXPECT_EQ(format_hint("tif"), ReaderFormat::Tiff);
    EXPECT_EQ(format_hint("avif"), ReaderFormat::Avif);
}

TEST(Routes, UnknownOrUnloweredExtensionsGoToTheReaderWithoutAHint) {
    for (std::string_view extension : {"", "dat", "bin", "JPG", "Png", "HEIC", "SVG", "jpeg2", "heic "}) {
        SCOPED_TRACE(extension);
        EXPECT_EQ(format_hint(extension), ReaderFormat::None);
        EXPECT_EQ(route_of(extension), Route::Reader);
    }
    EXPECT_EQ(format_hint("heic"), ReaderFormat::None);
    EXPECT_EQ(format_hint("svg"), ReaderFormat::None);
}

TEST(ReaderFormats, EachHasItsOwnNameAndLabel) {
    std::set<std::string_view> names, labels;
    for (const ReaderFormat format : READER_FORMATS) {
        const std::string_view name = detected_format_name(format);
        const std::string_view label = reader_format_label(format);
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.empty());
        EXPECT_FALSE(label.empty());
        names.insert(name);
        labels.insert(label);
        // A detected name is already a normalised format name, and the label spells it in capitals.
        EXPECT_EQ(normalize_format_name(name), name);
        EXPECT_EQ(normalize_format_name(label), name);
    }
    EXPECT_EQ(names.size(), std::size(READER_FORMATS));
    EXPECT_EQ(labels.size(), std::size(READER_FORMATS));
    EXPECT_EQ(detected_format_name(ReaderFormat::None), "");
    EXPECT_EQ(reader_format_label(ReaderFormat::None), "");
    // The labels decoder texts quote.
    EXPECT_EQ(reader_format_label(ReaderFormat::Jpeg), "Jpeg");
    EXPECT_EQ(reader_format_label(ReaderFormat::Avif), "Avif");
    EXPECT_EQ(reader_format_label(ReaderFormat::WebP), "WebP");
}

// ---- names ----------------------------------------------------------------------------------------

TEST(FormatNames, NormalizeLowersAndFoldsTheAliases) {
    const std::pair<const char*, const char*> normalized[] = {
        {"JPG", "jpeg"}, {"jpe", "jpeg"},   {"jfif", "jpeg"}, {"jpeg", "jpeg"}, {"Tiff", "tiff"},
        {"tif", "tiff"}, {"HEIC", "heif"},  {"heif", "heif"}, {"PNG", "png"},   {"webp", "webp"},
        {"svg", "svg"},  {"AVIF", "avif"},  {"xyz", "xyz"},   {"", ""},         {"J\xC3\x89PG", "j\xC3\x89pg"},
        {"jpg ", "jpg "}, {"JPEG2", "jpeg2"},
    };
    for (const auto& [in, out] : normalized) EXPECT_EQ(normalize_format_name(in), out) << in;
}

TEST(FormatNames, ReportedNameFollowsTheDetectedNameOrTheExtension) {
    struct Case {
        const char* detected;
        const char* path;
        const char* reported;
    };
    const Case reported[] = {
        // A HEIF-family name is told apart by the extension alone.
        {"avif", "a/image.avif", "avif"},
        {"avif", "image.bin", "heif"},
        {"heif", "image.AVIF", "avif"},
        {"heif", "photo.heic", "heif"},
        // Without a detected name the extension speaks.
        {"", "photo.jpe", "jpeg"},
        {"", "scan.TIF", "tiff"},
        {"", "README", ""},
        // Otherwise the detected name, whatever the extension says.
        {"jpeg", "photo.png", "jpeg"},
        {"png", "x", "png"},
    };
    for (const auto& c : reported) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(reported_format_name(c.detected, c.path), c.reported);
    }
    // On the reader route every supported extension reports the name it stands for.
    for (const auto& [extension, name] : INPUTS) {
        if (route_of(extension) != Route::Reader) continue;
        SCOPED_TRACE(extension);
        const std::string path = "photo." + upper(extension);
        EXPECT_EQ(reported_format_name(detected_format_name(format_hint(lowercase_extension(path))), path), name);
    }
}

// ---- outputs --------------------------------------------------------------------------------------

TEST(OutputFormats, TheSettingTakesAutoAndTheFiveOutputNames) {
    EXPECT_TRUE(is_output_format_setting("auto"));
    for (std::string_view format : OUTPUT_FORMATS) EXPECT_TRUE(is_output_format_setting(format)) << format;
    for (std::string_view word : {"", "jpg", "tif", "gif", "bmp", "heif", "svg", "AUTO", "PNG", " png"})
        EXPECT_FALSE(is_output_format_setting(word)) << word;
}

TEST(OutputFormats, TheOptionLowersAndFoldsJpgAndTif) {
    const std::pair<const char*, const char*> cases[] = {
        {"JPG", "jpeg"}, {"jpg", "jpeg"}, {"Tif", "tiff"}, {"TIFF", "tiff"}, {"AUTO", "auto"}, {"Png", "png"},
        {"webp", "webp"}, {"AVIF", "avif"},
        // Input aliases and input-only formats are no output words.
        {"jpe", ""}, {"jfif", ""}, {"gif", ""}, {"heic", ""}, {"heif", ""}, {"svg", ""}, {"bmp", ""}, {"", ""},
        {"png ", ""},
    };
    for (const auto& [value, word] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(output_format_from_option(value), word);
        // Whatever the option gives is a setting the settings reader accepts.
        if (*word != '\0') {
            EXPECT_TRUE(is_output_format_setting(output_format_from_option(value)));
        }
    }
}

TEST(OutputFormats, AutoKeepsOutputFormatsAndMakesPngOrJpegOfTheRest) {
    const std::pair<const char*, const char*> automatic[] = {
        {"jpeg", "jpeg"}, {"png", "png"}, {"webp", "webp"}, {"tiff", "tiff"}, {"avif", "avif"},
        // Formats that cannot be written: those that may hold transparency become PNG.
        {"heif", "png"}, {"gif", "png"}, {"svg", "png"},
        // Anything else becomes JPEG.
        {"bmp", "jpeg"}, {"", "jpeg"}, {"PNG", "jpeg"}, {"jpg", "jpeg"}, {"xyz", "jpeg"},
    };
    for (const auto& [loaded, chosen] : automatic) {
        SCOPED_TRACE(loaded);
        EXPECT_EQ(choose_output_format("auto", loaded), chosen);
    }
    // A named output format is chosen whatever was loaded.
    for (std::string_view format : OUTPUT_FORMATS)
        for (const char* loaded : {"jpeg", "png", "gif", "bmp", "svg", "heif", ""}) {
            SCOPED_TRACE(std::string(format) + " from " + loaded);
            EXPECT_EQ(choose_output_format(format, loaded), format);
        }
}

TEST(OutputFormats, ExtensionOfEachOutputReadsBackAsTheSameFormat) {
    EXPECT_EQ(output_extension("jpeg"), "jpg");
    for (std::string_view same : {"png", "webp", "avif", "tiff"}) EXPECT_EQ(output_extension(same), same);
    for (std::string_view format : OUTPUT_FORMATS) {
        SCOPED_TRACE(format);
        // An output file is itself a supported input that reports the format it was written in.
        const std::string path = "out." + std::string(output_extension(format));
        EXPECT_TRUE(is_supported_input(path));
        EXPECT_EQ(normalize_format_name(lowercase_extension(path)), format);
    }
    // Any text that is no output format is written as JPEG.
    for (std::string_view other : {"", "jpg", "PNG", "gif", "heif"}) EXPECT_EQ(output_extension(other), "jpg") << other;
}

TEST(OutputFormats, EveryLoadedFormatGetsAnOutputWithAnExtension) {
    for (const auto& [extension, name] : INPUTS) {
        SCOPED_TRACE(name);
        const std::string chosen = choose_output_format("auto", name);
        EXPECT_TRUE(is_output_format_setting(chosen));
        EXPECT_NE(chosen, "auto");
        EXPECT_FALSE(output_extension(chosen).empty());
    }
}
