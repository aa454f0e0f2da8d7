/*
 * Every command-line function here ignores its input and returns a fixed outcome: parsing always
 * yields the intro action, option lookup reports no match, and validation finds nothing wrong.
 */
#include "cli.h"
// stub
const std::string_view INTRO_TEXT = "";
const std::string_view HELP_TEXT = "";
const std::string_view VERSION_TEXT = "kestrin-cli 1.0.2\n";
ParseOutcome parse_arguments(const std::vector<std::string>&) { return CliAction{CliIntro{}}; }
OptionValue take_option_value(const std::vector<std::string>&, std::size_t&, std::string_view,
                              const std::vector<std::string_view>&) { return NotThisOption{}; }
// Returns the lower bound whatever the text holds.
std::variant<std::uint32_t, UsageError> parse_bounded_uint(std::string_view, std::string_view, std::uint32_t min,
                                                           std::uint32_t) { return min; }
std::optional<std::uint32_t> parse_u32_field(std::string_view) { return std::nullopt; }
std::optional<UsageError> validate_resize_rule(std::string_view) { return std::nullopt; }
int program_main(int, char**) { return 0; }
// A value-initialised record, so each member keeps the default its struct declares.
Settings settings_from_cli(const CliOptions&) { return {}; }
