// The run settings: the record with its defaults and bounds, its JSON form and the forgiving reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "image/resize.h"

inline constexpr std::size_t SUFFIX_MAX_CHARS = 40;
inline constexpr std::size_t TEMPLATE_MAX_CHARS = 120;

/// The accepted range of a number setting, shared by the command line and the settings reader.
struct Bounds {
    std::uint32_t min;
    std::uint32_t max;
};
inline constexpr Bounds QUALITY_BOUNDS{1, 100};
inline constexpr Bounds TARGET_KB_BOUNDS{5, 200000};
inline constexpr Bounds CONCURRENCY_BOUNDS{0, 16};
inline constexpr Bounds RESIZE_SIDE_BOUNDS{16, 20000};
inline constexpr double RESIZE_PERCENT_MIN = 1.0;
inline constexpr double RESIZE_PERCENT_MAX = 400.0;

/// The conflict policies, in the order the command line's message lists them.
inline constexpr std::array<std::string_view, 3> CONFLICT_POLICIES = {"rename", "overwrite", "skip"};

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

/// The record as a JSON object with its ten keys ("percent" null when not finite); copies values as
/// they are, never fails.
nlohmann::json serialize_settings(const Settings& settings);

/// Reads any JSON value over the defaults: wrong kinds and unknown words fall back, numbers are
/// clamped and rounded, suffix and template are cut; never fails.
Settings settings_from_value(const nlohmann::json& value);
