/*
 * Tests the two halves of the settings format: `settings_from_value`, which reads a JSON value
 * into a `Settings` record, and `serialize_settings`, which writes one back out. The reader
 * handles each key on its own. A missing key, or a value of the wrong kind, gives that field its
 * default. A number in range is kept, and one out of range is clamped, after rounding half away
 * from zero where the field is whole. Words must match exactly, and long texts are cut. The writer
 * copies fields as they are, except that a non-finite percent becomes null. Records inside every
 * range survive a round trip unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "support.h"

using nlohmann::json;
using test_support::repeat;

namespace {

// Compares whole records with `==`. On failure it prints both records as serialized JSON, so every
// differing field shows at once and not just the first.
void expect_same(const Settings& got, const Settings& expected) {
    EXPECT_TRUE(got == expected) << "got      " << serialize_settings(got).dump() << "\nexpected "
                                 << serialize_settings(expected).dump();
}

}  // namespace

// Lists every field's default value. The final whole-record comparison then catches any field that
// these explicit checks do not name. The array `[4]` under `concurrency` is not unwrapped to 4.
TEST(Settings, EveryValueOfTheWrongKindFallsBackToItsDefault) {
    // Every key present, each holding a value of another kind than its field reads.
    const json wrong = json::parse(R"({
        "outputFormat": 5, "qualityMode": true, "quality": "90", "targetKb": null, "lossless": 1,
        "keepMetadata": "yes", "onlyIfSmaller": 0, "concurrency": [4],
        "resize": {"enabled": "true", "mode": 3, "percent": "50", "longest": false, "width": {},
                   "height": [1], "lockAspect": 0, "noUpscale": "no"},
        "output": {"mode": null, "dir": 7, "suffix": false, "template": 1, "conflict": [], "keepStructure": "0"}
    })");
    const Settings s = settings_from_value(wrong);
    EXPECT_EQ(s.outputFormat, "auto");
    EXPECT_EQ(s.qualityMode, "quality");
    EXPECT_EQ(s.quality, 78);
    EXPECT_EQ(s.targetKb, 200u);
    EXPECT_FALSE(s.lossless);
    EXPECT_FALSE(s.resize.enabled);
    EXPECT_EQ(s.resize.mode, "longest");
    EXPECT_EQ(s.resize.percent, 100.0);
    EXPECT_EQ(s.resize.longest, 1920u);
    EXPECT_EQ(s.resize.width, 1920u);
    EXPECT_EQ(s.resize.height, 1080u);
    EXPECT_TRUE(s.resize.lockAspect);
    EXPECT_TRUE(s.resize.noUpscale);
    EXPECT_FALSE(s.keepMetadata);
    EXPECT_EQ(s.output.mode, "custom");
    EXPECT_EQ(s.output.dir, "");
    EXPECT_EQ(s.output.suffix, "_min");
    EXPECT_EQ(s.output.template_, "{name}{suffix}");
    EXPECT_EQ(s.output.conflict, "rename");
    EXPECT_TRUE(s.output.keepStructure);
    EXPECT_TRUE(s.onlyIfSmaller);
    EXPECT_EQ(s.concurrency, 0u);
    // Equality with `default_settings()` proves that none of the wrong-kind values leaked into any
    // field, including fields the checks above would miss if `Settings` grew.
    expect_same(s, default_settings());
}

TEST(Settings, WriterGivesTenKeysAndCopiesValuesUnchecked) {
    Settings s = default_settings();
    const json j = serialize_settings(s);
    ASSERT_TRUE(j.is_object());
    // The counts are one key per field: ten at the top level, eight in the resize record and six
    // in the output record.
    EXPECT_EQ(j.size(), 10u);
    EXPECT_EQ(j.at("resize").size(), 8u);
    EXPECT_EQ(j.at("output").size(), 6u);
    // Keys come out in alphabetical order, which is the sorted order of nlohmann::json's default
    // object type. `percent` prints as 100.0 because it is held as a float, while the whole-number
    // fields print without a decimal point.
    EXPECT_EQ(j.dump(),
              R"({"concurrency":0,"keepMetadata":false,"lossless":false,"onlyIfSmaller":true,)"
              R"("output":{"conflict":"rename","dir":"","keepStructure":true,"mode":"custom","suffix":"_min",)"
              R"("template":"{name}{suffix}"},"outputFormat":"auto","quality":78,"qualityMode":"quality",)"
              R"("resize":{"enabled":false,"height":1080,"lockAspect":true,"longest":1920,"mode":"longest",)"
              R"("noUpscale":true,"percent":100.0,"width":1920},"targetKb":200})");
    // Whole-number fields are written as unsigned JSON numbers and `percent` as a float, so the
    // reader's kind checks accept what the writer produces.
    EXPECT_TRUE(j.at("quality").is_number_unsigned());
    EXPECT_TRUE(j.at("concurrency").is_number_unsigned());
    EXPECT_TRUE(j.at("resize").at("longest").is_number_unsigned());
    EXPECT_TRUE(j.at("resize").at("percent").is_number_float());

    // The writer copies what it is given, unchecked.
    s.quality = 0;
    // Fifty characters is past the 40 the reader keeps for a suffix, and the empty template is one
    // the reader refuses. The writer still emits both as given.
    s.output.suffix = repeat("x", 50);
    s.output.template_ = "";
    const json raw = serialize_settings(s);
    EXPECT_EQ(raw.at("quality"), 0);
    EXPECT_EQ(raw.at("output").at("suffix"), repeat("x", 50));
    EXPECT_EQ(raw.at("output").at("template"), "");

    // JSON has no NaN or infinity. The writer emits null for them, and reading that null back
    // gives the default percent of 100.0, not the bad value.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        s.resize.percent = bad;
        const json written = serialize_settings(s);
        EXPECT_TRUE(written.at("resize").at("percent").is_null());
        EXPECT_EQ(settings_from_value(written).resize.percent, 100.0);
    }
}

// A value that is not an object gives all defaults and is not an error. The same holds for an
// empty object, which simply has no keys to read.
TEST(Settings, WholeValueOfAnotherKindGivesDefaults) {
    for (const char* text : {"{}", "null", "[]", "[1,2]", "5", "-3", "1.5", "\"x\"", "true"}) {
        SCOPED_TRACE(text);
        expect_same(settings_from_value(json::parse(text)), default_settings());
    }
}

// Each case starts from `default_settings()` and lets its lambda change only the fields the input
// should set, so every other field must still equal its default.
TEST(Settings, ReaderClampsRoundsAndFallsBackPerKey) {
    struct Case {
        json value;
        std::function<void(Settings&)> expect;
    };
    // Builds the expectation for a case that sets only `quality`. `none` expects the input to
    // change nothing at all.
    const auto q = [](int v) { return [v](Settings& s) { s.quality = static_cast<std::uint8_t>(v); }; };
    const auto none = [](Settings&) {};
    // Each of these characters is three bytes in UTF-8. The expected 40-character result shows
    // that the suffix is cut to 40 whole characters rather than at a byte count.
    const std::string cjk41 = repeat("岚", 41);
    const std::string t121 = repeat("t", 121);
    // Five hundred three-byte characters, expected back whole: the cases set no length limit on
    // `dir`.
    const std::string d500 = repeat("目", 500);
    // Ranges the cases fix are as follows. Quality is 1 to 100, default 78. TargetKb is 5 to
    // 200000. Concurrency is 0 to 16. Percent is 1 to 400, kept fractional. Longest, width and
    // height are 16 to 20000. Rounding is half away from zero: for example, 2.5 gives 3 and 100.5
    // gives 101, which is then clamped to 100. Integer extremes such as -2^63 and 2^64-1 clamp
    // without overflow. Booleans come only from JSON true and false. Keys and words are
    // case-sensitive, and nested keys count only inside their own object.
    const Case cases[] = {
        // quality: clamps, rounding half away from zero, kinds.
        {json::parse(R"({"quality":0})"), q(1)},
        {json::parse(R"({"quality":100.5})"), q(100)},
        {json::parse(R"({"quality":99.5})"), q(100)},
        {json::parse(R"({"quality":1.5})"), q(2)},
        {json::parse(R"({"quality":2.5})"), q(3)},
        {json::parse(R"({"quality":2.49})"), q(2)},
        {json::parse(R"({"quality":-7})"), q(1)},
        {json::parse(R"({"quality":-9223372036854775808})"), q(1)},
        {json::parse(R"({"quality":18446744073709551615})"), q(100)},
        {json::parse(R"({"quality":-1e308})"), q(1)},
        {json::parse(R"({"quality":"80"})"), q(78)},
        {json::parse(R"({"quality":true})"), q(78)},
        {json::parse(R"({"quality":null})"), q(78)},
        {json{{"quality", std::nan("")}}, q(78)},
        {json{{"quality", std::numeric_limits<double>::infinity()}}, q(78)},
        {json::parse(R"({"Quality":90})"), none},
        // targetKb.
        {json::parse(R"({"targetKb":4})"), [](Settings& s) { s.targetKb = 5; }},
        {json::parse(R"({"targetKb":4.5})"), [](Settings& s) { s.targetKb = 5; }},
        {json::parse(R"({"targetKb":1e12})"), [](Settings& s) { s.targetKb = 200000; }},
        {json::parse(R"({"targetKb":200000.4})"), [](Settings& s) { s.targetKb = 200000; }},
        {json::parse(R"({"targetKb":512})"), [](Settings& s) { s.targetKb = 512; }},
        // concurrency.
        {json::parse(R"({"concurrency":2.5})"), [](Settings& s) { s.concurrency = 3; }},
        {json::parse(R"({"concurrency":16.4})"), [](Settings& s) { s.concurrency = 16; }},
        {json::parse(R"({"concurrency":99})"), [](Settings& s) { s.concurrency = 16; }},
        {json::parse(R"({"concurrency":-1})"), [](Settings& s) { s.concurrency = 0; }},
        {json::parse(R"({"concurrency":-0.4})"), [](Settings& s) { s.concurrency = 0; }},
        {json::parse(R"({"concurrency":false})"), none},
        // resize numbers.
        {json::parse(R"({"resize":{"percent":0.25}})"), [](Settings& s) { s.resize.percent = 1.0; }},
        {json::parse(R"({"resize":{"percent":33.3}})"), [](Settings& s) { s.resize.percent = 33.3; }},
        {json::parse(R"({"resize":{"percent":1000}})"), [](Settings& s) { s.resize.percent = 400.0; }},
        {json::parse(R"({"resize":{"percent":null}})"), none},
        {json::parse(R"({"resize":{"percent":50}})"), [](Settings& s) { s.resize.percent = 50.0; }},
        {json::parse(R"({"resize":{"percent":-5}})"), [](Settings& s) { s.resize.percent = 1.0; }},
        {json::parse(R"({"resize":{"longest":15.5}})"), [](Settings& s) { s.resize.longest = 16; }},
        {json::parse(R"({"resize":{"longest":1919.5}})"), [](Settings& s) { s.resize.longest = 1920; }},
        {json::parse(R"({"resize":{"longest":20000.6}})"), [](Settings& s) { s.resize.longest = 20000; }},
        {json::parse(R"({"resize":{"longest":"800"}})"), none},
        {json::parse(R"({"resize":{"width":0,"height":1e9}})"),
         [](Settings& s) {
             // Each dimension is clamped on its own: width 0 rises to the floor of 16, while
             // height 1e9 falls to the cap of 20000.
             s.resize.width = 16;
             s.resize.height = 20000;
         }},
        // resize container of the wrong kind.
        {json::parse(R"({"resize":5})"), none},
        {json::parse(R"({"resize":[{"enabled":true}]})"), none},
        {json::parse(R"({"resize":{}})"), none},
        {json::parse(R"({"percent":50,"enabled":true})"), none},
        // booleans.
        {json::parse(R"({"resize":{"enabled":1}})"), none},
        {json::parse(R"({"resize":{"enabled":true}})"), [](Settings& s) { s.resize.enabled = true; }},
        {json::parse(R"({"resize":{"lockAspect":"false"}})"), none},
        {json::parse(R"({"resize":{"lockAspect":false}})"), [](Settings& s) { s.resize.lockAspect = false; }},
        {json::parse(R"({"resize":{"noUpscale":null}})"), none},
        {json::parse(R"({"output":{"keepStructure":0}})"), none},
        {json::parse(R"({"output":{"keepStructure":false}})"), [](Settings& s) { s.output.keepStructure = false; }},
        {json::parse(R"({"onlyIfSmaller":false})"), [](Settings& s) { s.onlyIfSmaller = false; }},
        {json::parse(R"({"lossless":true,"keepMetadata":true})"),
         [](Settings& s) {
             s.lossless = true;
             s.keepMetadata = true;
         }},
        // words.
        {json::parse(R"({"outputFormat":"PNG"})"), none},
        {json::parse(R"({"outputFormat":"jpg"})"), none},
        {json::parse(R"({"outputFormat":"tif"})"), none},
        {json::parse(R"({"outputFormat":""})"), none},
        {json::parse(R"({"outputFormat":" png"})"), none},
        {json::parse(R"({"outputFormat":"png"})"), [](Settings& s) { s.outputFormat = "png"; }},
        {json::parse(R"({"qualityMode":"target"})"), [](Settings& s) { s.qualityMode = "target"; }},
        {json::parse(R"({"qualityMode":"Target"})"), none},
        {json::parse(R"({"resize":{"mode":"Exact"}})"), none},
        {json::parse(R"({"resize":{"mode":"exact"}})"), [](Settings& s) { s.resize.mode = "exact"; }},
        {json::parse(R"({"output":{"conflict":"Skip"}})"), none},
        {json::parse(R"({"output":{"conflict":"overwrite"}})"), [](Settings& s) { s.output.conflict = "overwrite"; }},
        {json::parse(R"({"output":{"mode":"same"}})"), [](Settings& s) { s.output.mode = "same"; }},
        {json::parse(R"({"output":{"mode":"SAME"}})"), none},
        {json::parse(R"({"OUTPUT":{"mode":"same"}})"), none},
        // texts.
        {json::parse(R"({"output":{"suffix":""}})"), [](Settings& s) { s.output.suffix = ""; }},
        {json{{"output", {{"suffix", cjk41}}}}, [](Settings& s) { s.output.suffix = repeat("岚", 40); }},
        {json::parse(R"({"output":{"suffix":7}})"), none},
        {json::parse(R"({"output":{"template":""}})"), none},
        {json{{"output", {{"template", t121}}}}, [](Settings& s) { s.output.template_ = repeat("t", 120); }},
        {json::parse(R"({"output":{"template":"   "}})"), [](Settings& s) { s.output.template_ = "   "; }},
        {json::parse(R"({"output":{"dir":5}})"), none},
        {json{{"output", {{"dir", d500}}}}, [d500](Settings& s) { s.output.dir = d500; }},
        // A bad value under one key leaves the others alone.
        {json::parse(R"({"quality":"x","targetKb":300,"output":3,"resize":{"width":"y","height":720}})"),
         [](Settings& s) {
             // A wrong-kind `quality`, a non-object `output` and a string `width` each fall back
             // alone. `targetKb` and `height` from the same input are still read.
             s.targetKb = 300;
             s.resize.height = 720;
         }},
    };
    // `SCOPED_TRACE` prints the input of the case that failed, since the table gives no other name
    // to tell the cases apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Settings expected = default_settings();
        c.expect(expected);
        expect_same(settings_from_value(c.value), expected);
    }
}

// Builds records that hold every rule the reader enforces, some at both ends of their ranges.
// Writing each and reading it back must then return exactly the same record.
TEST(Settings, RoundTripKeepsRecordsThatHoldTheInvariants) {
    std::vector<Settings> records;
    records.push_back(default_settings());
    {
        Settings s;
        s.outputFormat = "webp";
        s.qualityMode = "target";
        s.quality = 1;
        s.targetKb = 200000;
        s.lossless = true;
        // Values sit at the edges of the ranges: percent 33.3 is fractional, and longest and width
        // are at the floor of 16 while height is at the cap of 20000.
        s.resize = {true, "percent", 33.3, 16, 20000, 16, false, false};
        s.keepMetadata = true;
        // The suffix and template are at their 40- and 120-character caps, in multi-byte
        // characters, so the reader's cut must count characters in order to leave them whole.
        s.output = {"same", "", repeat("岚", 40), repeat("模", 120), "skip", false};
        s.onlyIfSmaller = false;
        s.concurrency = 16;
        records.push_back(s);
    }
    {
        Settings s;
        s.outputFormat = "tiff";
        s.quality = 100;
        s.targetKb = 5;
        // The opposite edges from the record above: quality 100, targetKb 5 and percent 400. The
        // directory holds a space and non-ASCII text, which must pass unchanged.
        s.resize = {true, "exact", 400.0, 20000, 800, 600, true, true};
        s.output = {"custom", "out dir/子目录", "", "{name}.{ext}", "overwrite", true};
        s.concurrency = 3;
        records.push_back(s);
    }
    {
        Settings s;
        s.resize.mode = "height";
        s.resize.percent = (0.1 + 0.2) * 100.0;  // 30.000000000000004 must survive the trip exactly
        s.output.template_ = "x";
        records.push_back(s);
    }
    for (const Settings& s : records) {
        SCOPED_TRACE(serialize_settings(s).dump());
        // This first check goes straight from one JSON value to the other. The next one goes
        // through printed text, where the float formatting must give back the exact double from
        // the third record.
        expect_same(settings_from_value(serialize_settings(s)), s);
        // Also through the printed text, as a value parsed back.
        expect_same(settings_from_value(json::parse(serialize_settings(s).dump())), s);
    }
}
