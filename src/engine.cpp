/*
 * Each function returns a fixed value whatever its arguments: empty results, an output format of
 * "jpeg" with extension "jpg", and an empty target message.
 */
#include "engine.h"
// stub
FileResult process_one(const BatchTask&, const Settings&, std::uint64_t, ReservedPaths&) { return {}; }
std::expected<void, std::string> copy_original(const std::filesystem::path&, const std::filesystem::path&, bool) { return {}; }
std::expected<void, std::string> write_output_file(const std::filesystem::path&, std::span<const std::uint8_t>, bool) { return {}; }
std::string choose_output_format(std::string_view, std::string_view) { return "jpeg"; }
std::string_view output_extension(std::string_view) { return "jpg"; }
std::string target_missed_message(std::uint64_t) { return {}; }
