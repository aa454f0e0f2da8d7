/*
 * Answers every format question from the one FORMATS table. Lookups by input extension, by reader
 * format and by output name each scan the table in order and return the first match. No extension
 * appears in two rows, so the order never changes which row an extension finds. Names that match
 * nothing get a fixed default instead of an error.
 */
#include "image/formats.h"

#include <array>

#include "util/paths.h"
#include "util/text.h"

namespace {

// One row of the table; a row with an empty output_extension is an input-only format.
struct FormatInfo {
    std::string_view name;                    // the format name: "jpeg", "png", ...
    std::array<std::string_view, 4> aliases;  // its input extensions (unused slots empty)
    std::string_view option_alias;            // the other spelling "-f" takes ("jpg", "tif"), or empty
    Route route;
    ReaderFormat reader;                      // the reader route's decoder (None off that route)
    std::string_view auto_output;             // the output format "auto" chooses for this input
    std::string_view output_extension;        // the extension of its output files; empty for no output format
};

// clang-format off
constexpr std::array<FormatInfo, 9> FORMATS = {{
    // name    input extensions                   -f alias route         reader              auto    output
    {"jpeg", {"jpg", "jpe", "jpeg", "jfif"},      "jpg",   Route::Reader, ReaderFormat::Jpeg, "jpeg", "jpg"},
    {"png",  {"png"},                             "",      Route::Reader, ReaderFormat::Png,  "png",  "png"},
    {"webp", {"webp"},                            "",      Route::Reader, ReaderFormat::WebP, "webp", "webp"},
    {"avif", {"avif"},                            "",      Route::Reader, ReaderFormat::Avif, "avif", "avif"},
    {"tiff", {"tif", "tiff"},                     "tif",   Route::Reader, ReaderFormat::Tiff, "tiff", "tiff"},
    {"gif",  {"gif"},                             "",      Route::Reader, ReaderFormat::Gif,  "png",  ""},
    {"bmp",  {"bmp"},                             "",      Route::Reader, ReaderFormat::Bmp,  "jpeg", ""},
    {"heif", {"heic", "heif"},                    "",      Route::Heif,   ReaderFormat::None, "png",  ""},
    {"svg",  {"svg"},                             "",      Route::Svg,    ReaderFormat::None, "png",  ""},
}};
// clang-format on

// What "auto" makes of a loaded format that is not in the table.
constexpr std::string_view AUTO_FALLBACK = "jpeg";

// An empty extension must return before the scan, or it would match the empty unused alias slots
// of the first row ("png", whose slots 2..4 are empty).
const FormatInfo* find_by_extension(std::string_view extension) {
    if (extension.empty()) return nullptr;
    for (const auto& format : FORMATS)
        for (const auto alias : format.aliases)
            if (alias == extension) return &format;
    return nullptr;
}

// HEIF and SVG rows carry ReaderFormat::None, so None is refused first or it would find "heif".
const FormatInfo* find_by_reader(ReaderFormat reader) {
    if (reader == ReaderFormat::None) return nullptr;
    for (const auto& format : FORMATS)
        if (format.reader == reader) return &format;
    return nullptr;
}

// Only rows with an output extension count, so "gif", "bmp", "heif" and "svg" are no output format
// names.
const FormatInfo* find_output_format(std::string_view name) {
    for (const auto& format : FORMATS)
        if (format.name == name && !format.output_extension.empty()) return &format;
    return nullptr;
}

}  // namespace

bool is_supported_input(const std::filesystem::path& path) {
    return find_by_extension(lowercase_extension(path)) != nullptr;
}

Route route_of(std::string_view extension) {
    const FormatInfo* format = find_by_extension(extension);
    // An unlisted extension still takes the reader route, with no hint (format_hint gives None for
    // it).
    return format ? format->route : Route::Reader;
}

ReaderFormat format_hint(std::string_view extension) {
    const FormatInfo* format = find_by_extension(extension);
    return format ? format->reader : ReaderFormat::None;
}

std::string_view detected_format_name(ReaderFormat format) {
    const FormatInfo* info = find_by_reader(format);
    return info ? info->name : std::string_view{};
}

std::string normalize_format_name(std::string_view name) {
    std::string lowered = ascii_lower(name);
    // Folds any alias to its row name: "JPG" becomes "jpg" and then "jpeg", and "heic" becomes
    // "heif"; a word in no row, such as "xyz", is returned lower-cased.
    if (const FormatInfo* format = find_by_extension(lowered)) return std::string(format->name);
    return lowered;
}

std::string reported_format_name(std::string_view detected, const std::filesystem::path& path) {
    if (detected.empty()) return normalize_format_name(lowercase_extension(path));
    // HEIF and AVIF are told apart by the path alone: a detected "avif" in a ".heic" file reports
    // "heif", and a detected "heif" in a ".avif" file reports "avif".
    if (detected == "heif" || detected == "avif") return lowercase_extension(path) == "avif" ? "avif" : "heif";
    return normalize_format_name(detected);
}

bool is_output_format_setting(std::string_view word) { return word == "auto" || find_output_format(word) != nullptr; }

std::string output_format_from_option(std::string_view value) {
    const std::string word = ascii_lower(value);
    for (const auto& format : FORMATS)
        if (!format.option_alias.empty() && format.option_alias == word) return std::string(format.name);
    return is_output_format_setting(word) ? word : std::string();
}

std::string choose_output_format(std::string_view setting, std::string_view loaded_format) {
    // A valid explicit setting wins; an unknown setting acts like "auto". Under "auto", a loaded
    // "gif" gives "png", a loaded "bmp" gives "jpeg", and a name in no row gives AUTO_FALLBACK.
    if (setting != "auto" && find_output_format(setting) != nullptr) return std::string(setting);
    for (const auto& format : FORMATS)
        if (format.name == loaded_format) return std::string(format.auto_output);
    return std::string(AUTO_FALLBACK);
}

std::string_view output_extension(std::string_view format) {
    const FormatInfo* info = find_output_format(format);
    // FORMATS.front() is the jpeg row, so any unknown format yields "jpg".
    return info ? info->output_extension : FORMATS.front().output_extension;
}
