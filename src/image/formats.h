// The one table of image formats: names, extensions, how each is decoded, what "auto" makes of
// it and the extension of its output files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "dec/reader.h"

/// How a file is decoded, by its extension.
enum class Route { Heif, Svg, Reader };

/// True when the lower-cased extension is one of the fourteen supported input extensions.
bool is_supported_input(const std::filesystem::path& path);

/// The decoding route of a lower-cased extension (the reader route for anything not listed).
Route route_of(std::string_view extension);

/// The reader format hinted by a lower-cased extension (None when it gives no hint).
ReaderFormat format_hint(std::string_view extension);

/// The detected name of a reader format ("png", "jpeg", ...; empty for None).
std::string_view detected_format_name(ReaderFormat format);

/// Lower-cases ASCII letters and folds the aliases jpg/jpe/jfif, tif and heic.
std::string normalize_format_name(std::string_view name);

/// The format name a file reports, from the reader's detected name (may be empty) and the path.
std::string reported_format_name(std::string_view detected, const std::filesystem::path& path);

/// True for "auto" and the five output format names: the words the format setting accepts.
bool is_output_format_setting(std::string_view word);

/// The format word of "-f": lower-cased, with the option aliases folded; empty when it is no setting.
std::string output_format_from_option(std::string_view value);

/// The output format for a setting ("auto" follows the loaded format) and a loaded format name.
std::string choose_output_format(std::string_view setting, std::string_view loaded_format);

/// The file extension of an output format ("jpg" for "jpeg"; "jpg" for any text that is none).
std::string_view output_extension(std::string_view format);
