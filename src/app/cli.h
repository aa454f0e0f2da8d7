// The command line: argument loop, value rules, fixed texts, usage errors; the main flow and report.
#pragma once

#include <cstddef>
#include <cstdint>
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

/// The parse outcome: an action, or the usage message of the first problem in argument order.
using ParseOutcome = std::variant<CliAction, UsageError>;

extern const std::string_view INTRO_TEXT;
extern const std::string_view HELP_TEXT;
extern const std::string_view VERSION_TEXT;
inline constexpr std::string_view MSG_USAGE_HINT = "运行 kestrin-cli --help 查看用法";

/// Turns the argument list (program name excluded) into an action or a usage message.
ParseOutcome parse_arguments(const std::vector<std::string>& args);

/// What take_option_value found: not this option, a value, or a usage message.
struct NotThisOption {};
using OptionValue = std::variant<NotThisOption, std::string, UsageError>;

/// Tries one option's aliases on args[index]; advances `index` when the value is the next argument.
OptionValue take_option_value(const std::vector<std::string>& args, std::size_t& index,
                              std::string_view arg, const std::vector<std::string_view>& aliases);

/// Reads an unsigned number within [min, max]; the error is the usage message naming `name`.
std::variant<std::uint32_t, UsageError> parse_bounded_uint(std::string_view text, std::string_view name,
                                                           std::uint32_t min, std::uint32_t max);

/// An optional "+" then ASCII digits, at most 4294967295; nothing otherwise.
std::optional<std::uint32_t> parse_u32_field(std::string_view text);

/// Checks a --resize rule; nothing on success, else the usage message.
std::optional<UsageError> validate_resize_rule(std::string_view text);

/// A --resize rule as its grammar reads it: the rule word and its numbers.
struct ResizeSpec {
    std::string mode;            // "percent", "longest", "width", "height" or "exact"
    double percent = 0.0;        // percent: P
    std::uint32_t side = 0;      // longest, width, height: N; exact: W
    std::uint32_t height = 0;    // exact: H

    bool operator==(const ResizeSpec&) const = default;
};

/// Reads and checks a --resize rule (the grammar behind validate_resize_rule); the error is the
/// usage message.
std::variant<ResizeSpec, UsageError> parse_resize_rule(std::string_view text);

/// A decimal floating-point text (optional sign, digits with optional point and fraction, optional
/// exponent; or inf, infinity, nan in any case); nothing for any other form.
std::optional<double> parse_decimal_float(std::string_view text);

/// Appends one argument to the inputs.
void push_input_path(CliOptions& options, std::string_view arg);

/// The settings record the command line asks for, over the defaults; resize numbers are read
/// again from the rule text by the grammar of validate_resize_rule.
Settings settings_from_cli(const CliOptions& options);

/// Collects the arguments (program name excluded), parses them and runs; returns the exit status.
/// An argument that is not valid UTF-8 is a usage error.
int program_main(int argc, char** argv);

