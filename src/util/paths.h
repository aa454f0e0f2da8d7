// What a path's text says: its last component, its extension, and its text for records and lines.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

/// The path's final file-name component (bytes): repeated and trailing separators are ignored and
/// inner "." components dropped; nothing for an empty path, "/", a lone leading "." or a final "..".
std::optional<std::string_view> file_name_component(std::string_view path);

/// The lower-cased extension of the path's last component; empty when it has none or it is not UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

/// A file-system path as text for records and lines; invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);
