/*
 * Turns the argument list into an action and the chosen options into a settings record.
 * parse_arguments reads the arguments once, left to right. Help and version end the loop at once.
 * Boolean flags set a CliOptions field through a member-pointer table. Valued options are tried in
 * table order: take_option_value pulls out the value, and store_value checks it by the option's
 * rule. Any other argument that starts with '-' is refused, and the rest become inputs.
 * settings_from_cli then lays the options over the defaults and reads the resize text again with
 * the same parse_resize_rule, so both follow one grammar.
 */
#include "app/cli.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "image/formats.h"
#include "util/text.h"

const std::string_view VERSION_TEXT = "kestrin-cli 1.0.2\n";

// Printed for CliIntro, which parse_arguments returns only for an empty argument list.
const std::string_view INTRO_TEXT =
    "Kestrin 岚拓 1.0.2\n"
    "批量压缩、格式转换和尺寸调整。图片只在本机处理。\n"
    "\n"
    "用法\n"
    "  kestrin-cli [选项] <图片或目录>...\n"
    "\n"
    "示例\n"
    "  kestrin-cli photo.jpg ./album -o ./out -q 75 --format webp\n"
    "  kestrin-cli ./album --target-kb 200 --resize longest:1920\n"
    "\n"
    "完整选项见 kestrin-cli --help\n"
    "\n";

const std::string_view HELP_TEXT =
    "Kestrin 岚拓 命令行版 1.0.2\n"
    "\n"
    "用法\n"
    "  kestrin-cli [选项] <图片或目录>...\n"
    "\n"
    "选项\n"
    "  -o, --output <目录>     输出目录。省略时写到原文件旁边\n"
    "  -f, --format <格式>     auto、jpeg、png、webp、avif、tiff。默认 auto\n"
    "  -q, --quality <1-100>   质量，默认 78\n"
    "      --target-kb <KB>    按目标体积压缩。不能和 --quality 同时使用\n"
    "      --lossless          无损编码，适用于 PNG、WebP、AVIF、TIFF\n"
    "      --resize <规则>     percent:50、longest:1920、width:1280、height:720、exact:800x600\n"
    "      --upscale           允许放大小图。默认不放大\n"
    "      --suffix <后缀>     文件名后缀，默认 _min\n"
    "      --template <模板>   默认 {name}{suffix}\n"
    "                          可用 {name} {suffix} {index} {date} {width} {height}\n"
    "      --conflict <策略>   rename、overwrite、skip。默认 rename\n"
    "      --flatten           输出时不保留子目录\n"
    "      --no-recursive      目录只读取当前这一层\n"
    "      --keep-metadata     保留 EXIF 等元数据。默认剥离\n"
    "      --allow-larger      结果更大时也写出。默认沿用原文件\n"
    "  -j, --jobs <数量>       并发数，0 为自动，最大 16\n"
    "      --json              以 JSON 输出结果\n"
    "  -h, --help              显示帮助\n"
    "  -V, --version           显示版本\n"
    "\n"
    "示例\n"
    "  kestrin-cli photo.jpg ./album -o ./out -q 75 --format webp\n"
    "  kestrin-cli ./album --target-kb 200 --resize longest:1920\n"
    "\n";

namespace {

// ---- usage messages -------------------------------------------------------------------------

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto part : parts) out += part;
    return out;
}

// The alias is the one the user typed, so a bare "-o" is reported as "-o" and not as "--output".
UsageError msg_missing_value(std::string_view alias) { return {concat({alias, " 需要一个参数"})}; }

UsageError msg_not_a_number(std::string_view name, std::string_view value) {
    return {concat({name, " 需要数字，收到 ", value})};
}

// The message quotes the bounds, not the value that was given.
UsageError msg_number_out_of_range(std::string_view name, std::uint32_t min, std::uint32_t max) {
    return {concat({name, " 需要 ", std::to_string(min), " 到 ", std::to_string(max), " 之间的数字"})};
}

UsageError msg_unrecognized_option(std::string_view arg) { return {concat({"未知选项 ", arg})}; }

UsageError msg_bad_format(std::string_view value) {
    return {concat({"--format 只能是 auto、jpeg、png、webp、avif、tiff，收到 ", value})};
}

UsageError msg_bad_conflict(std::string_view value) {
    return {concat({"--conflict 只能是 rename、overwrite 或 skip，收到 ", value})};
}

UsageError msg_resize_unrecognized(std::string_view rule) {
    return {concat({"--resize 无法识别 ", rule, "。示例：longest:1920、exact:800x600"})};
}

// The word is the rule word that failed: longest, width or height.
UsageError msg_resize_side_range(std::string_view word) {
    return {concat({"--resize ", word, " 需要 16 到 20000"})};
}

constexpr std::string_view MSG_RESIZE_PERCENT_RANGE = "--resize percent 需要 1 到 400";
constexpr std::string_view MSG_RESIZE_EXACT_RANGE = "--resize exact 的宽和高都需要 16 到 20000";
constexpr std::string_view MSG_QUALITY_WITH_TARGET = "不能同时使用 --quality 和 --target-kb";
constexpr std::string_view MSG_NO_INPUTS = "请至少传入一个图片或目录";

// ---- tables ---------------------------------------------------------------------------------

struct Flag {
    // The field points at one bool member of CliOptions, and value is what an exact match of name
    // stores there.
    std::string_view name;
    bool CliOptions::*field;
    bool value;
};

// Only exact matches count, so a flag never takes an "=value" form. "--no-recursive" stores false,
// and the other six store true.
constexpr std::array<Flag, 7> FLAGS = {{
    {"--json", &CliOptions::json, true},
    {"--upscale", &CliOptions::upscale, true},
    {"--flatten", &CliOptions::flatten, true},
    {"--lossless", &CliOptions::lossless, true},
    {"--allow-larger", &CliOptions::allow_larger, true},
    {"--keep-metadata", &CliOptions::keep_metadata, true},
    {"--no-recursive", &CliOptions::recursive, false},
}};

// One rule per valued option; it picks the branch of store_value that checks and stores the value.
enum class ValueRule { Output, Format, Quality, TargetKb, Resize, Suffix, Template, Conflict, Jobs };

struct ValuedOption {
    std::vector<std::string_view> aliases;
    ValueRule rule;
};

// Tried in this order; aliases in the order they are matched.
const std::vector<ValuedOption>& valued_options() {
    // The table is built once, on first use.
    static const std::vector<ValuedOption> table = {
        {{"-o", "--output"}, ValueRule::Output},
        {{"-f", "--format"}, ValueRule::Format},
        {{"-q", "--quality"}, ValueRule::Quality},
        {{"--target-kb"}, ValueRule::TargetKb},
        {{"--resize"}, ValueRule::Resize},
        {{"--suffix"}, ValueRule::Suffix},
        {{"--template"}, ValueRule::Template},
        {{"--conflict"}, ValueRule::Conflict},
        {{"-j", "--jobs"}, ValueRule::Jobs},
    };
    return table;
}

// A --resize rule as its grammar reads it: the rule word and its numbers.
struct ResizeSpec {
    std::string mode;          // "percent", "longest", "width", "height" or "exact"
    double percent = 0.0;      // percent: P
    std::uint32_t side = 0;    // longest, width, height: N; exact: W
    std::uint32_t height = 0;  // exact: H
};

// A linear scan with exact, case-sensitive comparison.
template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    for (const auto w : words)
        if (w == word) return true;
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Anything that begins with '-' counts, including a lone "-" and negative numbers. So "-q -5"
// reports a missing value rather than a bad number.
bool looks_like_option(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

bool side_in_range(std::uint32_t n) { return n >= RESIZE_SIDE_BOUNDS.min && n <= RESIZE_SIDE_BOUNDS.max; }

// ---- value rules ----------------------------------------------------------------------------

// An optional "+" then ASCII digits, at most 4294967295; nothing otherwise.
std::optional<std::uint32_t> parse_u32_field(std::string_view text) {
    // A single leading '+' is dropped. A lone "+" then leaves empty text and yields nothing, and a
    // '-' sign is never accepted.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The check runs after each digit, so the value stays below 2^32 before the next multiply
        // and the 64-bit sum cannot overflow. "4294967296" fails on its last digit, and leading
        // zeros are kept ("007" gives 7).
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Reads an unsigned number within the bounds; fails with the usage message naming `name`.
std::expected<std::uint32_t, UsageError> parse_bounded_uint(std::string_view text, std::string_view name,
                                                           Bounds bounds) {
    // Text that is not a number gets the not-a-number message quoting the text. A number outside
    // the inclusive bounds gets the range message.
    const auto n = parse_u32_field(text);
    if (!n) return std::unexpected(msg_not_a_number(name, text));
    if (*n < bounds.min || *n > bounds.max) return std::unexpected(msg_number_out_of_range(name, bounds.min, bounds.max));
    return *n;
}

// A decimal floating-point text (optional sign, digits with optional point and fraction, optional
// exponent; or inf, infinity, nan in any case); nothing for any other form.
std::optional<double> parse_decimal_float(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    // The sign is taken before the word check. So "+inf" and "-infinity" keep their sign, and
    // "-nan" still gives a plain NaN.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The rest is lowercased only to compare against the words, so "INF" and "NaN" match. Numeric
    // text is checked on the original characters.
    const std::string word = ascii_lower(text.substr(i));
    if (word == "inf" || word == "infinity") {
        const double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

    // Integer and fraction digits share one count. "5." and ".5" pass, but "." alone has no digits
    // and fails.
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    // An exponent needs at least one digit after its optional sign: "1e+3" passes and "1e" fails.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    // Any trailing character fails the whole text, for example "50%".
    if (i != text.size()) return std::nullopt;
    // The grammar above admits only forms that strtod reads the same way, whole.
    const std::string copy(text);
    // A std::string copy is needed because strtod reads up to a terminating zero, which a
    // string_view does not promise.
    return std::strtod(copy.c_str(), nullptr);
}

// Position and byte length of the first "x", "X" or "×" in the text; npos when there is none.
std::pair<std::size_t, std::size_t> find_exact_separator(std::string_view text) {
    // The two-byte UTF-8 sequence is matched byte for byte. substr clamps at the end of the text,
    // so a lone first byte at the end cannot read past it.
    constexpr std::string_view TIMES = "\xC3\x97";  // U+00D7
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The first separator wins: "800x600" gives position 3 with length 1.
        if (text[i] == 'x' || text[i] == 'X') return {i, 1};
        if (text.substr(i, TIMES.size()) == TIMES) return {i, TIMES.size()};
    }
    return {std::string_view::npos, 0};
}

// Reads and checks a --resize rule; fails with the usage message.
std::expected<ResizeSpec, UsageError> parse_resize_rule(std::string_view text) {
    // The split is at the first colon, so "longest:1920:5" leaves "1920:5", which fails as a
    // number.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(msg_resize_unrecognized(text));
    const std::string_view word = text.substr(0, colon);
    const std::string_view value = text.substr(colon + 1);

    // Rule words are case-sensitive: "Longest:1920" is unrecognized.
    if (word == "percent") {
        // The float grammar accepts exponent forms, so "percent:1e2" reads as 100.
        const auto p = parse_decimal_float(value);
        if (!p) return std::unexpected(msg_resize_unrecognized(text));
        // Written so that NaN fails too.
        if (!(*p >= RESIZE_PERCENT_MIN && *p <= RESIZE_PERCENT_MAX))
            return std::unexpected(UsageError{std::string(MSG_RESIZE_PERCENT_RANGE)});
        return ResizeSpec{std::string(word), *p, 0, 0};
    }
    // These three rules share one bound and keep the number in side.
    if (word == "longest" || word == "width" || word == "height") {
        const auto n = parse_u32_field(value);
        if (!n) return std::unexpected(msg_resize_unrecognized(text));
        if (!side_in_range(*n)) return std::unexpected(msg_resize_side_range(word));
        return ResizeSpec{std::string(word), 0.0, *n, 0};
    }
    if (word == "exact") {
        // Both sides must be plain unsigned numbers around the separator. "x600" and "800x" fail
        // as unrecognized. "10x600" parses and then fails the exact range check.
        const auto [at, length] = find_exact_separator(value);
        if (at == std::string_view::npos) return std::unexpected(msg_resize_unrecognized(text));
        const auto w = parse_u32_field(value.substr(0, at));
        if (!w) return std::unexpected(msg_resize_unrecognized(text));
        const auto h = parse_u32_field(value.substr(at + length));
        if (!h) return std::unexpected(msg_resize_unrecognized(text));
        if (!side_in_range(*w) || !side_in_range(*h))
            return std::unexpected(UsageError{std::string(MSG_RESIZE_EXACT_RANGE)});
        return ResizeSpec{std::string(word), 0.0, *w, *h};
    }
    return std::unexpected(msg_resize_unrecognized(text));
}

// Checks a --resize rule; fails with the usage message.
std::expected<void, UsageError> validate_resize_rule(std::string_view text) {
    // The parsed numbers are dropped here. Only the rule text is stored, and settings_from_cli
    // parses it again.
    if (auto parsed = parse_resize_rule(text); !parsed) return std::unexpected(std::move(parsed.error()));
    return {};
}

// Applies one valued option's rule to its value; fails with the usage message.
std::expected<void, UsageError> store_value(CliOptions& options, ValueRule rule, std::string value) {
    // Values never arrive empty, because take_option_value refuses an empty value. A repeated
    // option simply overwrites the earlier value.
    switch (rule) {
    case ValueRule::Output:
        options.output = std::move(value);
        return {};
    case ValueRule::Format: {
        // An empty word means the value named no known format. The stored word is what
        // output_format_from_option returns, not the raw value.
        std::string word = output_format_from_option(value);
        if (word.empty()) return std::unexpected(msg_bad_format(value));
        options.format = std::move(word);
        return {};
    }
    case ValueRule::Quality: {
        const auto n = parse_bounded_uint(value, "--quality", QUALITY_BOUNDS);
        if (!n) return std::unexpected(n.error());
        // The narrowing to one byte keeps the value only while QUALITY_BOUNDS stays within 0 to
        // 255.
        options.quality = static_cast<std::uint8_t>(*n);
        return {};
    }
    case ValueRule::TargetKb: {
        const auto n = parse_bounded_uint(value, "--target-kb", TARGET_KB_BOUNDS);
        if (!n) return std::unexpected(n.error());
        options.target_kb = *n;
        return {};
    }
    case ValueRule::Resize:
        if (auto valid = validate_resize_rule(value); !valid) return valid;
        options.resize = std::move(value);
        return {};
    case ValueRule::Suffix:
        options.suffix = std::move(value);
        return {};
    case ValueRule::Template:
        options.template_ = std::move(value);
        return {};
    case ValueRule::Conflict:
        // The policy must equal one of CONFLICT_POLICIES exactly, including case.
        if (!is_one_of(std::string_view(value), CONFLICT_POLICIES)) return std::unexpected(msg_bad_conflict(value));
        options.conflict = std::move(value);
        return {};
    case ValueRule::Jobs: {
        const auto n = parse_bounded_uint(value, "--jobs", CONCURRENCY_BOUNDS);
        if (!n) return std::unexpected(n.error());
        options.jobs = *n;
        return {};
    }
    }
    // Reached only for a rule value outside the enumerators.
    return {};
}

// ---- argument loop --------------------------------------------------------------------------

// Tries one option's aliases on args[index]: nothing when none matches, else its value, which may
// be the next argument (then `index` advances); fails when the value is missing.
std::expected<std::optional<std::string>, UsageError> take_option_value(const std::vector<std::string>& args, std::size_t& index,
                              std::string_view arg, const std::vector<std::string_view>& aliases) {
    // A match of an exact alias takes the next argument. "alias=value" takes the rest of the same
    // argument. Short aliases work the same way, so "-o=out" is accepted, but "-q75" matches
    // nothing and is later refused as an unknown option.
    for (const auto alias : aliases) {
        if (arg == alias) {
            // index moves onto the value here, and the caller's own ++i then steps past it.
            ++index;
            // A next argument that is empty or starts with '-' is not taken as a value, so "-o
            // --json" reports a missing value for "-o".
            if (index < args.size() && !args[index].empty() && !looks_like_option(args[index]))
                return args[index];
            return std::unexpected(msg_missing_value(alias));
        }
        if (arg.size() > alias.size() && arg.starts_with(alias) && arg[alias.size()] == '=') {
            const std::string_view rest = arg.substr(alias.size() + 1);
            if (rest.empty()) return std::unexpected(msg_missing_value(alias));
            return std::string(rest);
        }
    }
    return std::nullopt;
}

void push_input_path(CliOptions& options, std::string_view arg) { options.inputs.emplace_back(arg); }

}  // namespace

std::expected<CliAction, UsageError> parse_arguments(const std::vector<std::string>& args) {
    // An empty list shows the intro instead of failing with the no-inputs message.
    if (args.empty()) return CliAction{CliIntro{}};
    CliOptions options;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string_view a = args[i];
        if (a == "--") {
            // Every argument after "--" becomes an input, even "-x" or "--help".
            for (std::size_t k = i + 1; k < args.size(); ++k) push_input_path(options, args[k]);
            break;
        }
        // Help and version only win if no earlier argument has failed: "--bogus --help" fails,
        // while "--help --bogus" shows help.
        if (a == "-h" || a == "--help") return CliAction{CliHelp{}};
        if (a == "-V" || a == "--version") return CliAction{CliVersion{}};

        bool handled = false;
        for (const auto& flag : FLAGS) {
            if (a == flag.name) {
                // The member pointer writes the flag's value into this run's options.
                options.*flag.field = flag.value;
                handled = true;
                break;
            }
        }
        if (handled) {
            ++i;
            continue;
        }

        for (const auto& option : valued_options()) {
            auto taken = take_option_value(args, i, a, option.aliases);
            // A missing value ends parsing at once. A nothing result means this option's aliases
            // did not match, so the next option is tried.
            if (!taken) return std::unexpected(std::move(taken.error()));
            if (!*taken) continue;
            if (auto stored = store_value(options, option.rule, std::move(**taken)); !stored)
                return std::unexpected(std::move(stored.error()));
            handled = true;
            break;
        }
        if (handled) {
            ++i;
            continue;
        }

        // Reached only when no flag or valued option matched.
        if (looks_like_option(a)) return std::unexpected(msg_unrecognized_option(a));
        push_input_path(options, a);
        ++i;
    }
    // Both checks run after the loop, so they fail whatever the order of the arguments.
    if (options.quality && options.target_kb) return std::unexpected(UsageError{std::string(MSG_QUALITY_WITH_TARGET)});
    if (options.inputs.empty()) return std::unexpected(UsageError{std::string(MSG_NO_INPUTS)});
    return CliAction{CliRun{std::move(options)}};
}

// ---- settings -------------------------------------------------------------------------------

Settings settings_from_cli(const CliOptions& options) {
    // Only options that were given override the defaults. Booleans that have a default-valued
    // counterpart are always assigned.
    Settings s = default_settings();
    if (options.format) s.outputFormat = *options.format;
    if (options.quality) {
        s.qualityMode = "quality";
        s.quality = *options.quality;
    }
    // A CliOptions from parse_arguments never has both quality and target_kb. If one had both,
    // target mode would win because it is assigned later.
    if (options.target_kb) {
        s.qualityMode = "target";
        s.targetKb = *options.target_kb;
    }
    s.lossless = options.lossless;
    if (options.resize) {
        // The rule was accepted by the argument loop; a rule that was not leaves resizing off.
        if (const auto spec = parse_resize_rule(*options.resize)) {
            s.resize.enabled = true;
            s.resize.mode = spec->mode;
            // The last branch is the exact rule, which carries both its width and its height.
            if (spec->mode == "percent") {
                s.resize.percent = spec->percent;
            } else if (spec->mode == "longest") {
                s.resize.longest = spec->side;
            } else if (spec->mode == "width") {
                s.resize.width = spec->side;
            } else if (spec->mode == "height") {
                s.resize.height = spec->side;
            } else {
                s.resize.width = spec->side;
                s.resize.height = spec->height;
            }
        }
    }
    // Without --upscale the default noUpscale is left as it is.
    if (options.upscale) s.resize.noUpscale = false;
    s.keepMetadata = options.keep_metadata;
    // Any --output makes the mode "custom" with that directory. Without it, output goes beside
    // each input.
    s.output.mode = options.output ? "custom" : "same";
    if (options.output) s.output.dir = *options.output;
    if (options.suffix) s.output.suffix = *options.suffix;
    if (options.template_) s.output.template_ = *options.template_;
    if (options.conflict) s.output.conflict = *options.conflict;
    if (options.flatten) s.output.keepStructure = false;
    s.onlyIfSmaller = !options.allow_larger;
    if (options.jobs) s.concurrency = *options.jobs;
    return s;
}
