// What kind of file a path names, from its text alone.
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

/// True when the lower-cased extension is one of the fourteen supported input extensions.
bool is_supported_input(const std::filesystem::path& path);
