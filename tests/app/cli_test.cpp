/*
 * Tests for command-line parsing and its mapping onto settings. parse_arguments returns either an
 * action (intro, help, version, or a run carrying CliOptions) or a UsageError whose message names
 * the first problem found. settings_from_cli turns run options into a Settings record, and the
 * tests compare it with the record that settings_from_value and serialize_settings read and write.
 * The fixed intro, version and help texts are checked line by line, including column alignment
 * measured by display_width.
 */
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "app/settings.h"
#include "support.h"
#include "util/text.h"

namespace {

using Args = std::vector<std::string>;
using Outcome = std::expected<CliAction, UsageError>;

// A successful parse becomes a placeholder that no expected message equals, so an unexpected
// success still fails the comparison with readable output.
std::string usage_message(const Outcome& outcome) { return outcome ? "<no usage error>" : outcome.error().message; }

// The options of a Run action; fails the calling test for any other outcome.
std::optional<CliOptions> run_options(const Args& args) {
    // EXPECT rather than ASSERT, because ASSERT cannot return a value here. The failure is
    // recorded, nullopt is returned, and callers assert on has_value.
    const Outcome outcome = parse_arguments(args);
    EXPECT_TRUE(outcome.has_value()) << usage_message(outcome);
    if (!outcome) return std::nullopt;
    const auto* run = std::get_if<CliRun>(&*outcome);
    EXPECT_NE(run, nullptr);
    if (run == nullptr) return std::nullopt;
    return run->options;
}

// The settings record a command line asks for; the defaults when it does not parse into a run.
Settings settings_of(const Args& args) {
    // Falling back to the defaults gives the caller something to compare; the failure has already
    // been recorded by run_options.
    const auto options = run_options(args);
    return options ? settings_from_cli(*options) : default_settings();
}

// Terminal columns of a text: CJK ideographs and full-width punctuation take two.
std::size_t display_width(std::string_view text) {
    // Any code point from U+2E80 upward counts as two columns and anything below as one. For
    // example, a two-character ideograph name is 4 wide. next_code_point expects valid UTF-8,
    // which the help text is.
    std::size_t width = 0, pos = 0;
    while (pos < text.size()) width += next_code_point(text, pos) >= 0x2E80 ? 2 : 1;
    return width;
}

}  // namespace

// ---- argument loop --------------------------------------------------------------------------

TEST(CliParse, UsageMessageOfFirstProblem) {
    // Several rules show up in these cases. A lone "-" and a flag given "=value" are unknown
    // options. A missing value quotes the alias as typed, and a following argument that is empty
    // or starts with "-" counts as missing. Number errors always use the long name. Problems
    // inside the loop are reported in argument order, so "-q 0" beats a later "-f gif". The
    // quality/target-kb conflict is checked after the loop, so an unknown option wins over it. The
    // no-input message comes last of all.
    struct Case {
        Args args;
        std::string message;
    };
    const Case cases[] = {
        // unrecognised options, also near-misses of real ones
        {{"-"}, "未知选项 -"},
        {{"--json=1", "a.jpg"}, "未知选项 --json=1"},
        {{"--JSON", "a.jpg"}, "未知选项 --JSON"},
        {{"-H"}, "未知选项 -H"},
        {{"-ofoo"}, "未知选项 -ofoo"},
        {{"---"}, "未知选项 ---"},
        {{"--quiet", "a.jpg"}, "未知选项 --quiet"},
        {{"-qq", "a.jpg"}, "未知选项 -qq"},
        {{"--quality80", "a.jpg"}, "未知选项 --quality80"},
        {{"--outputs=x", "a.jpg"}, "未知选项 --outputs=x"},
        // missing values: the alias as matched
        {{"-q"}, "-q 需要一个参数"},
        {{"-q", "-5"}, "-q 需要一个参数"},
        {{"-q", "--json", "a.jpg"}, "-q 需要一个参数"},
        {{"--quality", "-5"}, "--quality 需要一个参数"},
        {{"--quality"}, "--quality 需要一个参数"},
        {{"-o", ""}, "-o 需要一个参数"},
        {{"-o", "--help"}, "-o 需要一个参数"},
        {{"-o="}, "-o 需要一个参数"},
        {{"--output"}, "--output 需要一个参数"},
        {{"--quality="}, "--quality 需要一个参数"},
        {{"-j="}, "-j 需要一个参数"},
        {{"-j", ""}, "-j 需要一个参数"},
        {{"--suffix", "-small", "a.jpg"}, "--suffix 需要一个参数"},
        {{"--template="}, "--template 需要一个参数"},
        // numbers: always the long name
        {{"-q=-5"}, "--quality 需要数字，收到 -5"},
        {{"-q", "4294967296"}, "--quality 需要数字，收到 4294967296"},
        {{"-q", "8 0"}, "--quality 需要数字，收到 8 0"},
        {{"--jobs=1.5"}, "--jobs 需要数字，收到 1.5"},
        {{"-j", "+"}, "--jobs 需要数字，收到 +"},
        {{"--target-kb", "1e3"}, "--target-kb 需要数字，收到 1e3"},
        {{"--target-kb", "abc"}, "--target-kb 需要数字，收到 abc"},
        {{"-q", "0", "a.jpg"}, "--quality 需要 1 到 100 之间的数字"},
        {{"-q", "101"}, "--quality 需要 1 到 100 之间的数字"},
        {{"-q", "4294967295"}, "--quality 需要 1 到 100 之间的数字"},
        {{"--target-kb", "4"}, "--target-kb 需要 5 到 200000 之间的数字"},
        {{"--target-kb=200001"}, "--target-kb 需要 5 到 200000 之间的数字"},
        {{"-j", "17"}, "--jobs 需要 0 到 16 之间的数字"},
        // words
        {{"-f", "jpe"}, "--format 只能是 auto、jpeg、png、webp、avif、tiff，收到 jpe"},
        {{"-f", "GIF"}, "--format 只能是 auto、jpeg、png、webp、avif、tiff，收到 GIF"},
        {{"--format=heic"}, "--format 只能是 auto、jpeg、png、webp、avif、tiff，收到 heic"},
        {{"--conflict", "Skip"}, "--conflict 只能是 rename、overwrite 或 skip，收到 Skip"},
        // resize (its grammar has a test of its own below)
        {{"--resize", "longest"}, "--resize 无法识别 longest。示例：longest:1920、exact:800x600"},
        {{"--resize=width:15"}, "--resize width 需要 16 到 20000"},
        {{"--resize", "percent:401"}, "--resize percent 需要 1 到 400"},
        {{"--resize", "exact:800x10"}, "--resize exact 的宽和高都需要 16 到 20000"},
        // order of problems
        {{"--bogus", "-h"}, "未知选项 --bogus"},
        {{"-q", "500", "-h"}, "--quality 需要 1 到 100 之间的数字"},
        {{"a.jpg", "-q", "0", "-f", "gif"}, "--quality 需要 1 到 100 之间的数字"},
        {{"-f", "gif", "-q", "0"}, "--format 只能是 auto、jpeg、png、webp、avif、tiff，收到 gif"},
        {{"-q", "80", "--target-kb", "100", "a.jpg"}, "不能同时使用 --quality 和 --target-kb"},
        {{"--target-kb", "100", "-q", "80", "a.jpg"}, "不能同时使用 --quality 和 --target-kb"},
        {{"-q", "80", "--target-kb", "100"}, "不能同时使用 --quality 和 --target-kb"},
        {{"-q", "80", "--target-kb", "100", "--bogus"}, "未知选项 --bogus"},
        {{"--"}, "请至少传入一个图片或目录"},
        {{"--json"}, "请至少传入一个图片或目录"},
        {{"-o", "out", "-q", "50"}, "请至少传入一个图片或目录"},
    };
    // Each case is parsed alone; bracketed shows its arguments in the trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(test_support::bracketed(c.args));
        EXPECT_EQ(usage_message(parse_arguments(c.args)), c.message);
    }
}

// No arguments give the intro. Help or version wins only if the loop reaches it before any
// problem; with both present, the first one wins ("a.jpg -V -h" gives version). The
// quality/target-kb conflict is never raised because help stops the run before that check. An
// unknown option placed before "-h" still fails, as shown above.
TEST(CliParse, TextActions) {
    enum class Kind { Intro, Help, Version };
    struct Case {
        Args args;
        Kind kind;
    };
    const Case cases[] = {
        {{}, Kind::Intro},
        {{"-h"}, Kind::Help},
        {{"--help"}, Kind::Help},
        {{"-h", "--bogus"}, Kind::Help},
        {{"-q", "80", "--target-kb", "100", "-h"}, Kind::Help},
        {{"-o", "out", "--help", "-q", "0"}, Kind::Help},
        {{"-V"}, Kind::Version},
        {{"--version", "-q", "0"}, Kind::Version},
        {{"a.jpg", "-V", "-h"}, Kind::Version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test_support::bracketed(c.args));
        const Outcome outcome = parse_arguments(c.args);
        ASSERT_TRUE(outcome.has_value()) << usage_message(outcome);
        switch (c.kind) {
        case Kind::Intro: EXPECT_TRUE(std::holds_alternative<CliIntro>(*outcome)); break;
        case Kind::Help: EXPECT_TRUE(std::holds_alternative<CliHelp>(*outcome)); break;
        case Kind::Version: EXPECT_TRUE(std::holds_alternative<CliVersion>(*outcome)); break;
        }
    }
}

// Several rules are covered here. An empty argument is an input. "--" ends the options, so a later
// "-h" or "--" becomes an input. A repeated option keeps its last value. After "=", the whole rest
// of the argument is the value, even "-dir" or "a=b". Numbers may have a "+" and leading zeros.
// Format names ignore case and accept JPG and Tif as aliases. The resize rule is kept exactly as
// typed, with the "×" sign or a "+" still in it.
TEST(CliParse, RunOptions) {
    struct Case {
        Args args;
        std::vector<std::string> inputs;
        std::function<void(CliOptions&)> change;  // applied over the defaults
    };
    const Case cases[] = {
        {{""}, {""}, [](CliOptions&) {}},
        {{"--", "-h", "a.jpg"}, {"-h", "a.jpg"}, [](CliOptions&) {}},
        {{"a.jpg", "--", "--json", "--"}, {"a.jpg", "--json", "--"}, [](CliOptions&) {}},
        // A value taken from the next argument is not an input; one after "=" takes nothing more.
        {{"a", "-q", "50", "b"}, {"a", "b"}, [](CliOptions& o) { o.quality = 50; }},
        {{"--quality", "80", "x"}, {"x"}, [](CliOptions& o) { o.quality = 80; }},
        {{"--quality=80", "x"}, {"x"}, [](CliOptions& o) { o.quality = 80; }},
        {{"-o", "out", "-o", "out2", "a.jpg"}, {"a.jpg"}, [](CliOptions& o) { o.output = "out2"; }},
        {{"-o=-dir", "a"}, {"a"}, [](CliOptions& o) { o.output = "-dir"; }},
        {{"--output=a=b", "x"}, {"x"}, [](CliOptions& o) { o.output = "a=b"; }},
        {{"--suffix=-small", "a"}, {"a"}, [](CliOptions& o) { o.suffix = "-small"; }},
        {{"--template", "{name}_x", "a"}, {"a"}, [](CliOptions& o) { o.template_ = "{name}_x"; }},
        {{"--quality=+80", "a"}, {"a"}, [](CliOptions& o) { o.quality = 80; }},
        {{"-q", "0080", "a"}, {"a"}, [](CliOptions& o) { o.quality = 80; }},
        {{"-q", "1", "-q=100", "a"}, {"a"}, [](CliOptions& o) { o.quality = 100; }},
        {{"--target-kb", "5", "a"}, {"a"}, [](CliOptions& o) { o.target_kb = 5; }},
        {{"--target-kb=200000", "a"}, {"a"}, [](CliOptions& o) { o.target_kb = 200000; }},
        {{"-j", "0", "a"}, {"a"}, [](CliOptions& o) { o.jobs = 0; }},
        {{"-j", "+16", "a"}, {"a"}, [](CliOptions& o) { o.jobs = 16; }},
        {{"--jobs=16", "a"}, {"a"}, [](CliOptions& o) { o.jobs = 16; }},
        {{"-f", "JPG", "a"}, {"a"}, [](CliOptions& o) { o.format = "jpeg"; }},
        {{"-f", "Tif", "a"}, {"a"}, [](CliOptions& o) { o.format = "tiff"; }},
        {{"-f", "AUTO", "a"}, {"a"}, [](CliOptions& o) { o.format = "auto"; }},
        {{"--format=WebP", "a"}, {"a"}, [](CliOptions& o) { o.format = "webp"; }},
        {{"--conflict", "skip", "a"}, {"a"}, [](CliOptions& o) { o.conflict = "skip"; }},
        {{"--conflict=overwrite", "a"}, {"a"}, [](CliOptions& o) { o.conflict = "overwrite"; }},
        {{"--resize", "exact:800×600", "a"}, {"a"}, [](CliOptions& o) { o.resize = "exact:800×600"; }},
        {{"--resize=longest:+1920", "a"}, {"a"}, [](CliOptions& o) { o.resize = "longest:+1920"; }},
        {{"--json", "--upscale", "--flatten", "--lossless", "--allow-larger", "--keep-metadata",
          "--no-recursive", "--json", "--no-recursive", "a"},
         {"a"},
         [](CliOptions& o) {
             o.lossless = o.upscale = o.flatten = o.keep_metadata = o.allow_larger = o.json = true;
             o.recursive = false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test_support::bracketed(c.args));
        const auto options = run_options(c.args);
        ASSERT_TRUE(options.has_value());
        // A fresh CliOptions stands for the defaults. The inputs are compared a second time on
        // their own so a mismatch there shows the actual lists.
        CliOptions expected;
        expected.inputs = c.inputs;
        c.change(expected);
        EXPECT_TRUE(*options == expected);
        EXPECT_EQ(options->inputs, expected.inputs);
    }
}

// ---- value rules ----------------------------------------------------------------------------

TEST(CliValues, UnsignedNumbersAreAPlusAndAsciiDigitsWithin32Bits) {
    // A number is one optional "+" followed only by ASCII digits, with a value that fits in 32
    // bits; leading zeros are allowed. "4294967295" is a number that the range check then refuses,
    // while "4294967296" is not a number at all. Signs other than a single "+", spaces, decimals,
    // exponents, hex, and non-ASCII digits (Arabic-Indic or full-width) all get the not-a-number
    // message, which quotes the text.
    const std::string not_a_number = "--jobs 需要数字，收到 ";
    const std::string out_of_range = "--jobs 需要 0 到 16 之间的数字";
    struct Case {
        std::string text;
        std::string outcome;  // "jobs=N", or the usage message
    };
    const Case cases[] = {
        {"0", "jobs=0"},
        {"+0", "jobs=0"},
        {"0016", "jobs=16"},
        {"+16", "jobs=16"},
        // read as numbers, then refused by the range
        {"17", out_of_range},
        {"4294967295", out_of_range},
        {"000000000004294967295", out_of_range},
        // not numbers at all
        {"4294967296", not_a_number + "4294967296"},
        {"99999999999999999999999999", not_a_number + "99999999999999999999999999"},
        {"+", not_a_number + "+"},
        {"-", not_a_number + "-"},
        {"-1", not_a_number + "-1"},
        {"-0", not_a_number + "-0"},
        {"++1", not_a_number + "++1"},
        {"+-1", not_a_number + "+-1"},
        {" 1", not_a_number + " 1"},
        {"1 ", not_a_number + "1 "},
        {"1.0", not_a_number + "1.0"},
        {"1e3", not_a_number + "1e3"},
        {"0x10", not_a_number + "0x10"},
        {"١٢", not_a_number + "١٢"},
        {"１２", not_a_number + "１２"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The "=" form is used so that texts such as "-1" reach the number reader; as a separate
        // argument they would be reported as a missing value.
        const Outcome outcome = parse_arguments({"--jobs=" + c.text, "a.jpg"});
        std::string got = usage_message(outcome);
        if (outcome) {
            const auto& options = std::get<CliRun>(*outcome).options;
            // jobs is optional; "no jobs" would show a run that accepted the text but set nothing.
            got = options.jobs ? "jobs=" + std::to_string(*options.jobs) : "no jobs";
        }
        EXPECT_EQ(got, c.outcome);
    }
}

// For each numeric option, both bounds are accepted by the command line, kept by
// settings_from_cli, and survive a trip through settings_from_value and serialize_settings. One
// past either bound is refused by the command line but clamped to the bound by the settings
// reader. When the minimum is 0, min - 1 would be "-1", which is refused as not a number, so only
// the settings side of it is checked.
TEST(CliValues, NumberLimitsAreTheSettingsReadersClamps) {
    // Whatever the command line accepts, the settings reader keeps; what it refuses, the reader clamps.
    struct Case {
        std::string option;  // the long name, as the range message quotes it
        std::string key;
        Bounds bounds;
    };
    const Case cases[] = {
        {"--quality", "quality", QUALITY_BOUNDS},
        {"--target-kb", "targetKb", TARGET_KB_BOUNDS},
        {"--jobs", "concurrency", CONCURRENCY_BOUNDS},
    };
    // Builds a JSON object with a single key, reads it into Settings, serialises it back and
    // returns that key's value.
    const auto read_back = [](const std::string& key, std::int64_t value) {
        const nlohmann::json j = serialize_settings(settings_from_value(nlohmann::json{{key, value}}));
        return j.at(key).get<std::int64_t>();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string range = c.option + " 需要 " + std::to_string(c.bounds.min) + " 到 " +
                                  std::to_string(c.bounds.max) + " 之间的数字";
        for (const std::uint32_t edge : {c.bounds.min, c.bounds.max}) {
            const auto options = run_options({c.option + "=" + std::to_string(edge), "a"});
            ASSERT_TRUE(options.has_value());
            const nlohmann::json j = serialize_settings(settings_from_cli(*options));
            EXPECT_EQ(j.at(c.key), edge);
            EXPECT_EQ(read_back(c.key, edge), edge);
        }
        EXPECT_EQ(usage_message(parse_arguments({c.option + "=" + std::to_string(c.bounds.max + 1), "a"})), range);
        // Widened to int64 so that max + 1 and min - 1 (which is -1 when the minimum is 0) do not
        // wrap around in 32 bits.
        EXPECT_EQ(read_back(c.key, std::int64_t{c.bounds.max} + 1), c.bounds.max);
        if (c.bounds.min > 0) {
            EXPECT_EQ(usage_message(parse_arguments({c.option + "=" + std::to_string(c.bounds.min - 1), "a"})), range);
        }
        EXPECT_EQ(read_back(c.key, std::int64_t{c.bounds.min} - 1), c.bounds.min);
    }

    // The resize numbers likewise.
    EXPECT_EQ(settings_of({"--resize", "width:" + std::to_string(RESIZE_SIDE_BOUNDS.min), "a"}).resize.width,
              RESIZE_SIDE_BOUNDS.min);
    EXPECT_EQ(settings_of({"--resize", "width:" + std::to_string(RESIZE_SIDE_BOUNDS.max), "a"}).resize.width,
              RESIZE_SIDE_BOUNDS.max);
    EXPECT_EQ(usage_message(parse_arguments({"--resize", "width:" + std::to_string(RESIZE_SIDE_BOUNDS.max + 1), "a"})),
              "--resize width 需要 16 到 20000");
    EXPECT_EQ(settings_from_value(nlohmann::json{{"resize", {{"width", RESIZE_SIDE_BOUNDS.min - 1}}}}).resize.width,
              RESIZE_SIDE_BOUNDS.min);
    EXPECT_EQ(settings_of({"--resize", "percent:1", "a"}).resize.percent, RESIZE_PERCENT_MIN);
    EXPECT_EQ(settings_of({"--resize", "percent:400", "a"}).resize.percent, RESIZE_PERCENT_MAX);
    EXPECT_EQ(settings_from_value(nlohmann::json{{"resize", {{"percent", 400.5}}}}).resize.percent,
              RESIZE_PERCENT_MAX);
}

// percent takes a decimal number: an optional sign, digits with an optional point, and an optional
// exponent. Hex forms, spaces, "%" and other trailing characters are not recognised. nan and inf
// in any case are read as numbers but fail the 1 to 400 range, as do values whose exponent
// overflows or underflows. Side lengths are 32-bit unsigned numbers read like the other options.
// exact takes x, X or × between two sides, each in 16 to 20000. Mode names must be lowercase.
TEST(CliValues, ResizeRuleGrammar) {
    const std::string unrecognized_tail = "。示例：longest:1920、exact:800x600";
    const std::string percent_range = "--resize percent 需要 1 到 400";
    const std::string exact_range = "--resize exact 的宽和高都需要 16 到 20000";
    struct Case {
        std::string rule;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        // accepted
        {"percent:1e2", ""}, {"percent:33.3", ""}, {"percent:400", ""}, {"percent:1", ""},
        {"percent:1.", ""}, {"percent:+.5e1", ""}, {"percent:4E+2", ""}, {"percent:4000e-1", ""},
        {"percent:050", ""}, {"longest:+1920", ""}, {"height:0720", ""}, {"width:16", ""},
        {"width:20000", ""}, {"exact:800×600", ""}, {"exact:800X600", ""}, {"exact:800x600", ""},
        {"exact:16x20000", ""}, {"exact:+800x+600", ""},
        // percent read as a number but out of range: fractions, NaN and infinities in any case
        {"percent:0.5", percent_range}, {"percent:.5", percent_range}, {"percent:401", percent_range},
        {"percent:400.1", percent_range}, {"percent:-50", percent_range}, {"percent:nan", percent_range},
        {"percent:NaN", percent_range}, {"percent:-nan", percent_range}, {"percent:-NAN", percent_range},
        {"percent:inf", percent_range}, {"percent:-Infinity", percent_range}, {"percent:-inFinity", percent_range},
        {"percent:+INF", percent_range}, {"percent:1e999", percent_range}, {"percent:1e-999", percent_range},
        // side and exact ranges; a side is read like any other number, up to 32 bits
        {"width:15", "--resize width 需要 16 到 20000"},
        {"height:20001", "--resize height 需要 16 到 20000"},
        {"longest:0", "--resize longest 需要 16 到 20000"},
        {"width:4294967295", "--resize width 需要 16 到 20000"},
        {"exact:800x10", exact_range}, {"exact:15x600", exact_range}, {"exact:20001×600", exact_range},
        // unrecognised: the whole rule quoted
        {"longest", "--resize 无法识别 longest" + unrecognized_tail},
        {"longest:", "--resize 无法识别 longest:" + unrecognized_tail},
        {"Width:800", "--resize 无法识别 Width:800" + unrecognized_tail},
        {"width:4294967296", "--resize 无法识别 width:4294967296" + unrecognized_tail},
        {"width:99999999999", "--resize 无法识别 width:99999999999" + unrecognized_tail},
        {"width:-20", "--resize 无法识别 width:-20" + unrecognized_tail},
        {"width:1.5e3", "--resize 无法识别 width:1.5e3" + unrecognized_tail},
        {"width:1:2", "--resize 无法识别 width:1:2" + unrecognized_tail},
        {"longest:1920 ", "--resize 无法识别 longest:1920 " + unrecognized_tail},
        {"percent:abc", "--resize 无法识别 percent:abc" + unrecognized_tail},
        {"percent:", "--resize 无法识别 percent:" + unrecognized_tail},
        {"percent:.", "--resize 无法识别 percent:." + unrecognized_tail},
        {"percent:e5", "--resize 无法识别 percent:e5" + unrecognized_tail},
        {"percent:1e", "--resize 无法识别 percent:1e" + unrecognized_tail},
        {"percent:1e+", "--resize 无法识别 percent:1e+" + unrecognized_tail},
        {"percent:0x10", "--resize 无法识别 percent:0x10" + unrecognized_tail},
        {"percent:0x1p6", "--resize 无法识别 percent:0x1p6" + unrecognized_tail},
        {"percent: 50", "--resize 无法识别 percent: 50" + unrecognized_tail},
        {"percent:50%", "--resize 无法识别 percent:50%" + unrecognized_tail},
        {"percent:infinit", "--resize 无法识别 percent:infinit" + unrecognized_tail},
        {"percent:nan(1)", "--resize 无法识别 percent:nan(1)" + unrecognized_tail},
        {"percent:++5", "--resize 无法识别 percent:++5" + unrecognized_tail},
        {"percent:1.2.3", "--resize 无法识别 percent:1.2.3" + unrecognized_tail},
        {"exact:800*600", "--resize 无法识别 exact:800*600" + unrecognized_tail},
        {"exact:x600", "--resize 无法识别 exact:x600" + unrecognized_tail},
        {"exact:800x600x5", "--resize 无法识别 exact:800x600x5" + unrecognized_tail},
        {"exact:800x", "--resize 无法识别 exact:800x" + unrecognized_tail},
        {"exact:800", "--resize 无法识别 exact:800" + unrecognized_tail},
        {"exact:15x99999999999", "--resize 无法识别 exact:15x99999999999" + unrecognized_tail},
        {"scale:50", "--resize 无法识别 scale:50" + unrecognized_tail},
        {":50", "--resize 无法识别 :50" + unrecognized_tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const Outcome outcome = parse_arguments({"--resize", c.rule, "a.jpg"});
        // An empty expected message means the rule must parse, and the options must then hold the
        // rule text exactly as given.
        if (c.message.empty()) {
            ASSERT_TRUE(outcome.has_value()) << usage_message(outcome);
            EXPECT_EQ(std::get<CliRun>(*outcome).options.resize, c.rule);
        } else {
            EXPECT_EQ(usage_message(outcome), c.message);
        }
    }
}

// Each accepted rule is checked on the ResizeRule it produces. longest rules set only the longest
// field, leaving the mode at its default. "1." reads as 1.0 and "4000e-1" as 400.
TEST(CliValues, ResizeRuleNumbersReachTheSettings) {
    struct Case {
        std::string rule;
        std::function<void(ResizeRule&)> change;  // applied over an enabled default rule
    };
    // percent and exact return closures that capture their numbers by value, so each case owns its
    // change.
    const auto percent = [](double p) {
        return [p](ResizeRule& r) {
            r.mode = "percent";
            r.percent = p;
        };
    };
    const auto exact = [](std::uint32_t w, std::uint32_t h) {
        return [w, h](ResizeRule& r) {
            r.mode = "exact";
            r.width = w;
            r.height = h;
        };
    };
    const Case cases[] = {
        {"percent:33.3", percent(33.3)},
        {"percent:1e2", percent(100.0)},
        {"percent:+.5e1", percent(5.0)},
        {"percent:1.", percent(1.0)},
        {"percent:4E+2", percent(400.0)},
        {"percent:4000e-1", percent(400.0)},
        {"percent:050", percent(50.0)},
        {"longest:+1920", [](ResizeRule& r) { r.longest = 1920; }},
        {"longest:0720", [](ResizeRule& r) { r.longest = 720; }},
        {"height:0720", [](ResizeRule& r) { r.mode = "height"; r.height = 720; }},
        {"width:16", [](ResizeRule& r) { r.mode = "width"; r.width = 16; }},
        {"exact:800×600", exact(800, 600)},
        {"exact:640X480", exact(640, 480)},
        {"exact:16x20000", exact(16, 20000)},
        {"exact:+800x+600", exact(800, 600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        ResizeRule expected;
        expected.enabled = true;
        c.change(expected);
        EXPECT_EQ(settings_of({"--resize", c.rule, "a"}).resize, expected);
    }
}

// Rule texts are put straight into CliOptions, bypassing the argument loop. Any rule the loop
// would refuse, including the empty one, leaves ResizeRule at its default, so resizing stays off.
// --upscale still turns noUpscale off even then.
TEST(CliValues, RuleTheArgumentLoopRefusesLeavesResizingOff) {
    for (const char* rule : {"percent:nan", "percent:-inFinity", "percent:.5", "width:15", "exact:15x600",
                             "longest", "scale:50", ""}) {
        SCOPED_TRACE(rule);
        CliOptions options;
        options.inputs = {"a"};
        options.resize = rule;
        EXPECT_EQ(settings_from_cli(options).resize, ResizeRule{});
        options.upscale = true;
        ResizeRule upscaling;
        upscaling.noUpscale = false;
        EXPECT_EQ(settings_from_cli(options).resize, upscaling);
    }
}

// ---- settings -------------------------------------------------------------------------------

TEST(CliSettings, FieldMapping) {
    // The baseline is a default Settings with output mode "same". A few options change more than
    // one field: -o switches the mode to custom and sets the directory, and --target-kb sets both
    // the quality mode and the target. --flatten clears keepStructure and --allow-larger clears
    // onlyIfSmaller. --no-recursive, --json and "-j 0" change no setting at all. A 50-character
    // suffix is kept whole.
    struct Case {
        Args args;
        std::function<void(Settings&)> change;  // applied over the command line's baseline
    };
    const std::string long_suffix(50, 's');
    const Case cases[] = {
        {{"a"}, [](Settings&) {}},
        {{"-o", "out", "a"}, [](Settings& s) { s.output.mode = "custom"; s.output.dir = "out"; }},
        {{"-f", "png", "a"}, [](Settings& s) { s.outputFormat = "png"; }},
        {{"-q", "60", "a"}, [](Settings& s) { s.quality = 60; }},
        {{"--target-kb", "300", "a"}, [](Settings& s) { s.qualityMode = "target"; s.targetKb = 300; }},
        {{"--lossless", "a"}, [](Settings& s) { s.lossless = true; }},
        {{"--resize", "percent:33.3", "a"},
         [](Settings& s) { s.resize.enabled = true; s.resize.mode = "percent"; s.resize.percent = 33.3; }},
        {{"--resize", "percent:1e2", "a"},
         [](Settings& s) { s.resize.enabled = true; s.resize.mode = "percent"; s.resize.percent = 100.0; }},
        {{"--resize", "longest:0720", "a"},
         [](Settings& s) { s.resize.enabled = true; s.resize.longest = 720; }},
        {{"--resize", "width:1280", "a"},
         [](Settings& s) { s.resize.enabled = true; s.resize.mode = "width"; s.resize.width = 1280; }},
        {{"--resize", "height:720", "a"},
         [](Settings& s) { s.resize.enabled = true; s.resize.mode = "height"; s.resize.height = 720; }},
        {{"--resize", "exact:800×600", "a"},
         [](Settings& s) {
             s.resize.enabled = true;
             s.resize.mode = "exact";
             s.resize.width = 800;
             s.resize.height = 600;
         }},
        {{"--upscale", "a"}, [](Settings& s) { s.resize.noUpscale = false; }},
        {{"--upscale", "--resize", "exact:640X480", "a"},
         [](Settings& s) {
             s.resize.enabled = true;
             s.resize.mode = "exact";
             s.resize.width = 640;
             s.resize.height = 480;
             s.resize.noUpscale = false;
         }},
        {{"--keep-metadata", "a"}, [](Settings& s) { s.keepMetadata = true; }},
        {{"--suffix", long_suffix, "a"}, [&](Settings& s) { s.output.suffix = long_suffix; }},
        {{"--template", "{index}", "a"}, [](Settings& s) { s.output.template_ = "{index}"; }},
        {{"--conflict", "overwrite", "a"}, [](Settings& s) { s.output.conflict = "overwrite"; }},
        {{"--flatten", "a"}, [](Settings& s) { s.output.keepStructure = false; }},
        {{"--allow-larger", "a"}, [](Settings& s) { s.onlyIfSmaller = false; }},
        {{"--no-recursive", "--json", "a"}, [](Settings&) {}},
        {{"-j", "4", "a"}, [](Settings& s) { s.concurrency = 4; }},
        {{"-j", "0", "a"}, [](Settings&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test_support::bracketed(c.args));
        Settings expected;
        expected.output.mode = "same";  // no -o: write beside the input
        c.change(expected);
        const Settings got = settings_of(c.args);
        // On a mismatch the serialised record is printed in full; the two mode strings are then
        // compared on their own for a precise diff.
        EXPECT_TRUE(got == expected) << serialize_settings(got).dump();
        EXPECT_EQ(got.resize.mode, expected.resize.mode);
        EXPECT_EQ(got.output.mode, expected.output.mode);
        // lockAspect stays true for every command line, since no option changes it.
        EXPECT_TRUE(got.resize.lockAspect);
    }
}

// ---- fixed texts ----------------------------------------------------------------------------

TEST(CliTexts, IntroLines) {
    // The intro must end with a newline, match these lines exactly, and contain no carriage
    // returns; the help text must not either. The version text's number must match the one in the
    // intro.
    const std::vector<std::string> expected = {
        "Kestrin 岚拓 1.0.2",
        "批量压缩、格式转换和尺寸调整。图片只在本机处理。",
        "",
        "用法",
        "  kestrin-cli [选项] <图片或目录>...",
        "",
        "示例",
        "  kestrin-cli photo.jpg ./album -o ./out -q 75 --format webp",
        "  kestrin-cli ./album --target-kb 200 --resize longest:1920",
        "",
        "完整选项见 kestrin-cli --help",
        "",
    };
    ASSERT_TRUE(INTRO_TEXT.ends_with('\n'));
    EXPECT_EQ(test_support::split_lines(INTRO_TEXT), expected);
    EXPECT_EQ(VERSION_TEXT, "kestrin-cli 1.0.2\n");
    EXPECT_EQ(INTRO_TEXT.find('\r'), std::string_view::npos);
    EXPECT_EQ(HELP_TEXT.find('\r'), std::string_view::npos);
}

// The help text is 30 lines, each with a fixed indent, and no line has trailing blanks. On rows 7
// to 25, counting from 1, the description must start in terminal column 27. display_width counts
// ideographs as two columns, so rows containing Chinese text line up in a terminal.
TEST(CliTexts, HelpLayout) {
    ASSERT_TRUE(HELP_TEXT.ends_with('\n'));
    const auto lines = test_support::split_lines(HELP_TEXT);
    ASSERT_EQ(lines.size(), 30u);
    // Leading blanks per line, 1-based; -1 marks an empty line.
    const int leading[30] = {0, -1, 0, 2, -1, 0, 2, 2, 2, 6, 6, 6, 6, 6, 6,
                             26, 6, 6, 6, 6, 6, 2, 6, 2, 2, -1, 0, 2, 2, -1};
    for (std::size_t n = 0; n < lines.size(); ++n) {
        SCOPED_TRACE("help line " + std::to_string(n + 1) + ": " + lines[n]);
        if (leading[n] < 0) {
            EXPECT_TRUE(lines[n].empty());
            continue;
        }
        // Empty rows were handled above, so find_first_not_of never returns npos here and the cast
        // is exact.
        EXPECT_EQ(static_cast<int>(lines[n].find_first_not_of(' ')), leading[n]);
        EXPECT_FALSE(lines[n].ends_with(' '));
        // n + 1 is the row number counting from 1; only option rows 7 to 25 have a description
        // column to check.
        if (n + 1 < 7 || n + 1 > 25) continue;
        // The description starts after the first run of two blanks past the option column
        // (line 16 is a continuation line: all blanks, then the description).
        std::size_t start = lines[n].find_first_not_of(' ');
        // An option row has its option text first, so the scan skips to the first double blank
        // after it and then to the next non-blank character.
        if (leading[n] != 26) {
            const std::size_t gap = lines[n].find("  ", start);
            ASSERT_NE(gap, std::string::npos);
            start = lines[n].find_first_not_of(' ', gap);
        }
        // For example, a description starting after 26 columns of prefix is in column 27, counting
        // from 1.
        EXPECT_EQ(display_width(std::string_view(lines[n]).substr(0, start)) + 1, 27u);
    }
    EXPECT_EQ(lines[0], "Kestrin 岚拓 命令行版 1.0.2");
    EXPECT_EQ(lines[15], "                          可用 {name} {suffix} {index} {date} {width} {height}");
    EXPECT_EQ(lines[27], "  kestrin-cli photo.jpg ./album -o ./out -q 75 --format webp");
}
