/*
 * No output path is resolved; file names come back unchanged, and a path's key is its native
 * string.
 */
#include "naming.h"
// stub
std::expected<std::optional<std::filesystem::path>, std::string> resolve_output_path(const NamingRequest&) { return std::nullopt; }
std::string sanitize_file_name(std::string_view t) { return std::string(t); }
std::string path_key(const std::filesystem::path& p) { return p.string(); }
