#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/cli.h"
#include "support.h"
#include "util/text.h"

namespace {

using Args = std::vector<std::string>;

std::string joined(const Args& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

std::string usage_message(const ParseOutcome& outcome) {
    if (const auto* e = std::get_if<UsageError>(&outcome)) return e->message;
    return "<no usage error>";
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));  // unterminated last line
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Terminal columns of a text: CJK ideographs and full-width punctuation take two.
std::size_t display_width(std::string_view text) {
    std::size_t width = 0, pos = 0;
    while (pos < text.size()) width += next_code_point(text, pos) >= 0x2E80 ? 2 : 1;
    return width;
}

}  // namespace

// ---- argument loop --------------------------------------------------------------------------

TEST(CliParse, UsageMessageOfFirstProblem) {
    struct Case {
        Args args;
        std::string message;
    };
    const Case cases[] = {
        // unrecognised options
        {{"-"}, "未知选项 -"},
        {{"--json=1", "a.jpg"}, "未知选项 --json=1"},
        {{"--JSON", "a.jpg"}, "未知选项 --JSON"},
        {{"-H"}, "未知选项 -H"},
        {{"-ofoo"}, "未知选项 -ofoo"},
        {{"---"}, "未知选项 ---"},
        // missing values: the alias as matched
        {{"-q"}, "-q 需要一个参数"},
        {{"-q", "-5"}, "-q 需要一个参数"},
        {{"-q", "--json", "a.jpg"}, "-q 需要一个参数"},
        {{"--quality", "-5"}, "--quality 需要一个参数"},
        {{"-o", ""}, "-o 需要一个参数"},
        {{"-o", "--help"}, "-o 需要一个参数"},
        {{"--output"}, "--output 需要一个参数"},
        {{"--quality="}, "--quality 需要一个参数"},
        {{"-j="}, "-j 需要一个参数"},
        {{"--suffix", "-small", "a.jpg"}, "--suffix 需要一个参数"},
        {{"--template="}, "--template 需要一个参数"},
        // numbers: always the long name
        {{"-q=-5"}, "--quality 需要数字，收到 -5"},
        {{"-q", "4294967296"}, "--quality 需要数字，收到 4294967296"},
        {{"-q", "8 0"}, "--quality 需要数字，收到 8 0"},
        {{"--jobs=1.5"}, "--jobs 需要数字，收到 1.5"},
        {{"-j", "+"}, "--jobs 需要数字，收到 +"},
        {{"--target-kb", "1e3"}, "--target-kb 需要数字，收到 1e3"},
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
        // resize (the grammar has its own table below)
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
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        EXPECT_EQ(usage_message(parse_arguments(c.args)), c.message);
    }
}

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
        SCOPED_TRACE(joined(c.args));
        const auto outcome = parse_arguments(c.args);
        ASSERT_TRUE(std::holds_alternative<CliAction>(outcome)) << usage_message(outcome);
        const auto& action = std::get<CliAction>(outcome);
        switch (c.kind) {
        case Kind::Intro: EXPECT_TRUE(std::holds_alternative<CliIntro>(action)); break;
        case Kind::Help: EXPECT_TRUE(std::holds_alternative<CliHelp>(action)); break;
        case Kind::Version: EXPECT_TRUE(std::holds_alternative<CliVersion>(action)); break;
        }
    }
}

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
        {{"a", "-q", "50", "b"}, {"a", "b"}, [](CliOptions& o) { o.quality = 50; }},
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
        SCOPED_TRACE(joined(c.args));
        const auto outcome = parse_arguments(c.args);
        ASSERT_TRUE(std::holds_alternative<CliAction>(outcome)) << usage_message(outcome);
        const auto* run = std::get_if<CliRun>(&std::get<CliAction>(outcome));
        ASSERT_NE(run, nullptr);
        CliOptions expected;
        expected.inputs = c.inputs;
        c.change(expected);
        EXPECT_TRUE(run->options == expected);
        EXPECT_EQ(run->options.inputs, expected.inputs);
    }
}

// ---- value rules ----------------------------------------------------------------------------

TEST(CliValues, UnsignedNumberRule) {
    constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::string text;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"0", 0u}, {"+0", 0u}, {"0080", 80u}, {"+80", 80u}, {"4294967295", MAX},
        {"000000000004294967295", MAX}, {"4294967296", std::nullopt},
        {"99999999999999999999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"-", std::nullopt}, {"-1", std::nullopt}, {"-0", std::nullopt}, {"++1", std::nullopt},
        {"+-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt},
        {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"١٢", std::nullopt}, {"１２", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_u32_field(c.text), c.expected);
    }
}

TEST(CliValues, TakeOptionValueFormsAndIndex) {
    const std::vector<std::string_view> aliases = {"-q", "--quality"};
    struct Case {
        Args args;
        std::string value;        // empty: see `message` / not this option
        std::string message;      // usage message expected
        std::size_t index_after;  // index after the call
    };
    const Case cases[] = {
        {{"-q", "80"}, "80", "", 1},
        {{"--quality", "80", "x"}, "80", "", 1},
        {{"--quality=80"}, "80", "", 0},
        {{"-q=-5"}, "-5", "", 0},
        {{"-q", "-5"}, "", "-q 需要一个参数", 1},
        {{"-q"}, "", "-q 需要一个参数", 1},
        {{"--quality="}, "", "--quality 需要一个参数", 0},
        {{"--quiet"}, "", "", 0},
        {{"-qq"}, "", "", 0},
        {{"--quality"}, "", "--quality 需要一个参数", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::size_t index = 0;
        const auto got = take_option_value(c.args, index, c.args[0], aliases);
        if (!c.value.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got), c.value);
            EXPECT_EQ(index, c.index_after);
        } else if (!c.message.empty()) {
            ASSERT_TRUE(std::holds_alternative<UsageError>(got));
            EXPECT_EQ(std::get<UsageError>(got).message, c.message);
        } else {
            EXPECT_TRUE(std::holds_alternative<NotThisOption>(got));
            EXPECT_EQ(index, c.index_after);
        }
    }
}

TEST(CliValues, BoundedNumberMessages) {
    EXPECT_EQ(std::get<std::uint32_t>(parse_bounded_uint("0", "--jobs", 0, 16)), 0u);
    EXPECT_EQ(std::get<std::uint32_t>(parse_bounded_uint("+16", "--jobs", 0, 16)), 16u);
    EXPECT_EQ(std::get<UsageError>(parse_bounded_uint("abc", "--target-kb", 5, 200000)).message,
              "--target-kb 需要数字，收到 abc");
    EXPECT_EQ(std::get<UsageError>(parse_bounded_uint("200001", "--target-kb", 5, 200000)).message,
              "--target-kb 需要 5 到 200000 之间的数字");
}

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
        // percent out of range, NaN and infinities included
        {"percent:0.5", percent_range}, {"percent:401", percent_range}, {"percent:400.1", percent_range},
        {"percent:-50", percent_range}, {"percent:nan", percent_range}, {"percent:NaN", percent_range},
        {"percent:-nan", percent_range}, {"percent:inf", percent_range}, {"percent:-Infinity", percent_range},
        {"percent:+INF", percent_range}, {"percent:1e999", percent_range}, {"percent:1e-999", percent_range},
        // side and exact ranges
        {"width:15", "--resize width 需要 16 到 20000"},
        {"height:20001", "--resize height 需要 16 到 20000"},
        {"longest:0", "--resize longest 需要 16 到 20000"},
        {"exact:800x10", exact_range}, {"exact:15x600", exact_range}, {"exact:20001×600", exact_range},
        // unrecognised: the whole rule quoted
        {"longest", "--resize 无法识别 longest" + unrecognized_tail},
        {"longest:", "--resize 无法识别 longest:" + unrecognized_tail},
        {"Width:800", "--resize 无法识别 Width:800" + unrecognized_tail},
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
        const auto got = validate_resize_rule(c.rule);
        EXPECT_EQ(got ? got->message : std::string(), c.message);
    }
}

TEST(CliValues, ResizeRuleNumbers) {
    struct Case {
        std::string rule;
        ResizeSpec expected;
    };
    const Case cases[] = {
        {"percent:33.3", {"percent", 33.3, 0, 0}},
        {"percent:1e2", {"percent", 100.0, 0, 0}},
        {"percent:+.5e1", {"percent", 5.0, 0, 0}},
        {"longest:+1920", {"longest", 0.0, 1920, 0}},
        {"height:0720", {"height", 0.0, 720, 0}},
        {"exact:800×600", {"exact", 0.0, 800, 600}},
        {"exact:640X480", {"exact", 0.0, 640, 480}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const auto got = parse_resize_rule(c.rule);
        ASSERT_TRUE(std::holds_alternative<ResizeSpec>(got));
        EXPECT_EQ(std::get<ResizeSpec>(got), c.expected);
    }
    const auto nan = parse_decimal_float("-NAN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_EQ(parse_decimal_float("-inFinity"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_decimal_float(".5"), 0.5);
}

// ---- settings -------------------------------------------------------------------------------

TEST(CliSettings, FieldMapping) {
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
        SCOPED_TRACE(joined(c.args));
        const auto outcome = parse_arguments(c.args);
        ASSERT_TRUE(std::holds_alternative<CliAction>(outcome)) << usage_message(outcome);
        Settings expected;
        expected.output.mode = "same";  // no -o: write beside the input
        c.change(expected);
        const Settings got = settings_from_cli(std::get<CliRun>(std::get<CliAction>(outcome)).options);
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(got.resize.mode, expected.resize.mode);
        EXPECT_EQ(got.output.mode, expected.output.mode);
        EXPECT_TRUE(got.resize.lockAspect);
    }
}

// ---- fixed texts ----------------------------------------------------------------------------

TEST(CliTexts, IntroLines) {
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
    EXPECT_EQ(split_lines(INTRO_TEXT), expected);
    EXPECT_EQ(VERSION_TEXT, "kestrin-cli 1.0.2\n");
    EXPECT_EQ(INTRO_TEXT.find('\r'), std::string_view::npos);
    EXPECT_EQ(HELP_TEXT.find('\r'), std::string_view::npos);
}

TEST(CliTexts, HelpLayout) {
    ASSERT_TRUE(HELP_TEXT.ends_with('\n'));
    const auto lines = split_lines(HELP_TEXT);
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
        EXPECT_EQ(static_cast<int>(lines[n].find_first_not_of(' ')), leading[n]);
        EXPECT_FALSE(lines[n].ends_with(' '));
        if (n + 1 < 7 || n + 1 > 25) continue;
        // The description starts after the first run of two blanks past the option column
        // (line 16 is a continuation line: all blanks, then the description).
        std::size_t start = lines[n].find_first_not_of(' ');
        if (leading[n] != 26) {
            const std::size_t gap = lines[n].find("  ", start);
            ASSERT_NE(gap, std::string::npos);
            start = lines[n].find_first_not_of(' ', gap);
        }
        EXPECT_EQ(display_width(std::string_view(lines[n]).substr(0, start)) + 1, 27u);
    }
    EXPECT_EQ(lines[0], "Kestrin 岚拓 命令行版 1.0.2");
    EXPECT_EQ(lines[15], "                          可用 {name} {suffix} {index} {date} {width} {height}");
    EXPECT_EQ(lines[27], "  kestrin-cli photo.jpg ./album -o ./out -q 75 --format webp");
}

// ---- the built program ----------------------------------------------------------------------

TEST(CliProgram, FixedTextsOnStandardOutput) {
    struct Case {
        Args args;
        std::string_view out;
    };
    const Case cases[] = {
        {{}, INTRO_TEXT},
        {{"--help"}, HELP_TEXT},
        {{"-h", "--bogus"}, HELP_TEXT},
        {{"--version"}, "kestrin-cli 1.0.2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto r = test_support::run_cli(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliProgram, UsageErrorsOnStandardError) {
    struct Case {
        Args args;
        std::string err;
    };
    const std::string hint = "运行 kestrin-cli --help 查看用法\n";
    const Case cases[] = {
        {{"-q", "101", "a.jpg"}, "kestrin-cli: --quality 需要 1 到 100 之间的数字\n" + hint},
        {{"\xFF\xFE" "bad.jpg"}, "kestrin-cli: 参数不是有效的 UTF-8 文本：\xEF\xBF\xBD\xEF\xBF\xBD" "bad.jpg\n" + hint},
        // checked before parsing: a later bad argument beats an earlier -h
        {{"-h", "a\xC0\xAF"}, "kestrin-cli: 参数不是有效的 UTF-8 文本：a\xEF\xBF\xBD\xEF\xBF\xBD\n" + hint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto r = test_support::run_cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}
