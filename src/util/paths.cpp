/*
 * Finds a path's last meaningful component by scanning back over separators and "." components,
 * takes a lower-cased extension from it, and renders paths as text through the lossy UTF-8
 * decoder.
 */
#include "util/paths.h"

#include "util/text.h"

std::optional<std::string_view> file_name_component(std::string_view path) {
    // Walk the components from the end, skipping empty ones and "."; the first other one decides.
    std::size_t end = path.size();
    while (end > 0) {
        while (end > 0 && path[end - 1] == '/') --end;
        if (end == 0) break;
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view component = path.substr(begin, end - begin);
        // Trace "a/b/./": trailing '/' skipped, "." dropped, then "b" returned; a final ".."
        // instead gives nothing.
        if (component == "..") return std::nullopt;
        if (component != ".") return component;
        end = begin;
    }
    return std::nullopt;
}

std::string lowercase_extension(const std::filesystem::path& path) {
    const std::optional<std::string_view> name = file_name_component(path.native());
    if (!name) return {};
    const std::size_t dot = name->rfind('.');
    // A dot at 0 is a hidden name such as ".bashrc", which has no extension; "a.TXT" gives "txt".
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view extension = name->substr(dot + 1);
    if (!is_valid_utf8(extension)) return {};
    return ascii_lower(extension);
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }
