// The command line: the argument loop, the value rules, the fixed texts and usage errors, and the
// settings record that the options ask for.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings.h"

struct CliOptions {
    std::vector<std::string> inputs;
    std::optional<std::string> output;
    std::optional<std::string> format;
    std::optional<std::uint8_t> quality;
    std::optional<std::uint32_t> target_kb;
    std::optional<std::string> resize;
    std::optional<std::string> suffix;
    std::optional<std::string> template_;
    std::optional<std::string> conflict;
    std::optional<std::uint32_t> jobs;
    bool lossless = false;
    bool upscale = false;
    bool flatten = false;
    bool recursive = true;
    bool keep_metadata = false;
    bool allow_larger = false;
    bool json = false;

    bool operator==(const CliOptions&) const = default;
};

struct CliIntro {};
struct CliHelp {};
struct CliVersion {};
struct CliRun {
    CliOptions options;
};
using CliAction = std::variant<CliIntro, CliHelp, CliVersion, CliRun>;

/// A usage problem: the message that follows "kestrin-cli: ".
struct UsageError {
    std::string message;
};

extern const std::string_view INTRO_TEXT;
extern const std::string_view HELP_TEXT;
extern const std::string_view VERSION_TEXT;
inline constexpr std::string_view MSG_USAGE_HINT = "运行 kestrin-cli --help 查看用法";

/// Turns the argument list (program name excluded) into an action; fails with the usage message of
/// the first problem in argument order.
std::expected<CliAction, UsageError> parse_arguments(const std::vector<std::string>& args);

/// The settings record the options ask for, over the defaults; the resize numbers are read again
/// from the rule text (a rule the argument loop would refuse leaves resizing off).
Settings settings_from_cli(const CliOptions& options);
