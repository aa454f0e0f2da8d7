// The run settings: defaults, the JSON writer and the forgiving JSON reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

inline constexpr std::size_t SUFFIX_MAX_CHARS = 40;
inline constexpr std::size_t TEMPLATE_MAX_CHARS = 120;

struct ResizeRule {
    bool enabled = false;
    std::string mode = "longest";
    double percent = 100.0;
    std::uint32_t longest = 1920;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    bool lockAspect = true;
    bool noUpscale = true;

    bool operator==(const ResizeRule&) const = default;
};

struct OutputRule {
    std::string mode = "custom";
    std::string dir;
    std::string suffix = "_min";
    std::string template_ = "{name}{suffix}";  // JSON key "template"
    std::string conflict = "rename";
    bool keepStructure = true;

    bool operator==(const OutputRule&) const = default;
};

struct Settings {
    std::string outputFormat = "auto";
    std::string qualityMode = "quality";
    std::uint8_t quality = 78;
    std::uint32_t targetKb = 200;
    bool lossless = false;
    ResizeRule resize;
    bool keepMetadata = false;
    OutputRule output;
    bool onlyIfSmaller = true;
    std::uint32_t concurrency = 0;

    bool operator==(const Settings&) const = default;
};

/// A fresh record holding every default.
Settings default_settings();

/// The record as a JSON object with its ten keys; copies values as they are, never fails.
nlohmann::json serialize_settings(const Settings& settings);

/// The resize rule as a JSON object with its eight keys ("percent" null when not finite).
nlohmann::json serialize_resize_settings(const ResizeRule& rule);

/// The output rule as a JSON object with its six keys.
nlohmann::json serialize_output_settings(const OutputRule& rule);

/// Reads any JSON value over the defaults: wrong kinds and unknown words fall back, numbers are
/// clamped and rounded, suffix and template are cut; never fails.
Settings settings_from_value(const nlohmann::json& value);
