/*
 * Each reader helper returns a fixed answer without looking at its input: opening and allocating
 * fail, format lookups find none, and the size check reports no problem.
 */
#include "reader.h"
// stub
std::expected<ImageReader, std::string> open_image_reader(const std::filesystem::path&) { return std::unexpected("stub"); }
ReaderFormat format_hint(std::string_view) { return ReaderFormat::None; }
ReaderFormat guess_format(std::string_view) { return ReaderFormat::None; }
std::string_view detected_format_name(ReaderFormat) { return {}; }
// Returns the cause text unchanged, without the format label.
std::string decoder_error(std::string_view, std::string_view c) { return std::string(c); }
std::optional<std::string> check_decoder_size(std::uint32_t, std::uint32_t) { return std::nullopt; }
std::expected<Rgba8Image, std::string> allocate_decoded_image(std::uint32_t, std::uint32_t) { return std::unexpected("stub"); }
