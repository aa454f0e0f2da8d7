/*
 * Every query answers nothing: no name component, an empty extension, and no supported input.
 */
#include "extensions.h"
// stub
std::optional<std::string_view> file_name_component(std::string_view) { return std::nullopt; }
std::string lowercase_extension(const std::filesystem::path&) { return {}; }
bool is_supported_input(const std::filesystem::path&) { return false; }
