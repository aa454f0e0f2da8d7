/*
 * Reads settings from a JSON value and writes them back as JSON. settings_from_value starts from
 * default_settings, and each key overrides a field only when its value has the expected kind and
 * passes that field's check. Words must be in an accepted list, numbers are clamped to bounds and
 * rounded, and texts are cut to a maximum length. Anything missing, mistyped or not listed leaves
 * the default, so reading never fails. The nested resize and output objects are read the same way.
 */
#include "app/settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>

#include "image/formats.h"
#include "util/text.h"

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 2> QUALITY_MODES = {"quality", "target"};
constexpr std::array<std::string_view, 5> RESIZE_MODES = {"percent", "longest", "width", "height", "exact"};
constexpr std::array<std::string_view, 2> OUTPUT_MODES = {"same", "custom"};

// The value under `key`, or nothing when the container is not an object or lacks the key.
const json* lookup(const json* container, std::string_view key) {
    // A null or non-object container yields nothing, so reads under a missing "resize" or "output"
    // object simply keep the defaults.
    if (container == nullptr || !container->is_object()) return nullptr;
    const auto it = container->find(key);
    return it == container->end() ? nullptr : &*it;
}

// A number as f64; other kinds and non-finite floats count as absent.
std::optional<double> number_of(const json* value) {
    if (value == nullptr) return std::nullopt;
    // Unsigned is tested before integer because nlohmann counts unsigned values as integers too.
    // Reading them as int64 would misread values above INT64_MAX.
    if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // NaN and infinities fall through to nothing, so the caller's fallback is used.
        if (std::isfinite(d)) return d;
    }
    return std::nullopt;
}

double clamped(const json* value, double fallback, double lo, double hi) {
    // The fallback is clamped too. Example with lo 1 and hi 100: 150 gives 100, -3 gives 1, and a
    // string gives the fallback, clamped.
    const double d = number_of(value).value_or(fallback);
    return std::min(std::max(d, lo), hi);
}

template <typename T>
void read_integer(T& field, const json* container, std::string_view key, Bounds bounds) {
    // The field's current value serves as the fallback, so an absent or non-numeric key keeps the
    // default. Clamping comes before the cast, so the value fits the field when the bounds do.
    field = static_cast<T>(
        round_half_away(clamped(lookup(container, key), static_cast<double>(field), bounds.min, bounds.max)));
}

void read_bool(bool& field, const json* container, std::string_view key) {
    const json* value = lookup(container, key);
    // A value of another kind, such as the string "true" or the number 1, is ignored.
    if (value != nullptr && value->is_boolean()) field = value->get<bool>();
}

const std::string* string_of(const json* container, std::string_view key) {
    const json* value = lookup(container, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

void read_word(std::string& field, const json* container, std::string_view key,
               std::span<const std::string_view> accepted) {
    const std::string* word = string_of(container, key);
    // Matching is exact and case-sensitive, so "Target" leaves the field as it was.
    if (word != nullptr && std::ranges::find(accepted, std::string_view(*word)) != accepted.end()) field = *word;
}

void read_format(std::string& field, const json* container, std::string_view key) {
    const std::string* word = string_of(container, key);
    if (word != nullptr && is_output_format_setting(*word)) field = *word;
}

json serialize_resize_settings(const ResizeRule& rule) {
    json out = json::object();
    out["enabled"] = rule.enabled;
    out["mode"] = rule.mode;
    // JSON has no NaN or infinity, so a non-finite percent is written as null.
    if (std::isfinite(rule.percent)) {
        out["percent"] = rule.percent;
    } else {
        out["percent"] = nullptr;
    }
    out["longest"] = static_cast<std::uint64_t>(rule.longest);
    out["width"] = static_cast<std::uint64_t>(rule.width);
    out["height"] = static_cast<std::uint64_t>(rule.height);
    out["lockAspect"] = rule.lockAspect;
    out["noUpscale"] = rule.noUpscale;
    return out;
}

json serialize_output_settings(const OutputRule& rule) {
    json out = json::object();
    out["mode"] = rule.mode;
    out["dir"] = rule.dir;
    out["suffix"] = rule.suffix;
    out["template"] = rule.template_;
    out["conflict"] = rule.conflict;
    out["keepStructure"] = rule.keepStructure;
    return out;
}

}  // namespace

Settings default_settings() { return Settings{}; }

nlohmann::json serialize_settings(const Settings& settings) {
    json out = json::object();
    out["outputFormat"] = settings.outputFormat;
    out["qualityMode"] = settings.qualityMode;
    // Integer fields are widened to uint64 so that each is written as an unsigned JSON number.
    out["quality"] = static_cast<std::uint64_t>(settings.quality);
    out["targetKb"] = static_cast<std::uint64_t>(settings.targetKb);
    out["lossless"] = settings.lossless;
    out["resize"] = serialize_resize_settings(settings.resize);
    out["keepMetadata"] = settings.keepMetadata;
    out["output"] = serialize_output_settings(settings.output);
    out["onlyIfSmaller"] = settings.onlyIfSmaller;
    out["concurrency"] = static_cast<std::uint64_t>(settings.concurrency);
    return out;
}

Settings settings_from_value(const nlohmann::json& value) {
    Settings s = default_settings();
    const json* top = &value;

    read_format(s.outputFormat, top, "outputFormat");
    read_word(s.qualityMode, top, "qualityMode", QUALITY_MODES);
    read_integer(s.quality, top, "quality", QUALITY_BOUNDS);
    read_integer(s.targetKb, top, "targetKb", TARGET_KB_BOUNDS);
    read_bool(s.lossless, top, "lossless");
    read_bool(s.keepMetadata, top, "keepMetadata");
    read_bool(s.onlyIfSmaller, top, "onlyIfSmaller");
    read_integer(s.concurrency, top, "concurrency", CONCURRENCY_BOUNDS);

    const json* resize = lookup(top, "resize");
    read_bool(s.resize.enabled, resize, "enabled");
    read_word(s.resize.mode, resize, "mode", RESIZE_MODES);
    // Percent is clamped but not rounded, so a fractional value such as 12.5 survives.
    s.resize.percent = clamped(lookup(resize, "percent"), s.resize.percent, RESIZE_PERCENT_MIN, RESIZE_PERCENT_MAX);
    read_integer(s.resize.longest, resize, "longest", RESIZE_SIDE_BOUNDS);
    read_integer(s.resize.width, resize, "width", RESIZE_SIDE_BOUNDS);
    read_integer(s.resize.height, resize, "height", RESIZE_SIDE_BOUNDS);
    read_bool(s.resize.lockAspect, resize, "lockAspect");
    read_bool(s.resize.noUpscale, resize, "noUpscale");

    const json* output = lookup(top, "output");
    read_word(s.output.mode, output, "mode", OUTPUT_MODES);
    // The directory is taken as given, with no length limit, unlike suffix and template.
    if (const std::string* dir = string_of(output, "dir")) s.output.dir = *dir;
    if (const std::string* suffix = string_of(output, "suffix")) s.output.suffix = utf8_prefix(*suffix, SUFFIX_MAX_CHARS);
    if (const std::string* tmpl = string_of(output, "template")) {
        std::string cut = utf8_prefix(*tmpl, TEMPLATE_MAX_CHARS);
        // A template that is empty, or cut to nothing, keeps the current one.
        if (!cut.empty()) s.output.template_ = std::move(cut);
    }
    read_word(s.output.conflict, output, "conflict", CONFLICT_POLICIES);
    read_bool(s.output.keepStructure, output, "keepStructure");
    return s;
}
