/*
 * Tests the batch records: building FileResult values for task and path errors, stamping
 * durations, summing saved bytes, converting one result to JSON, and formatting the whole batch
 * report. Most cases start from done_result, a fully filled successful record, and change a field
 * or two. Report strings are checked against reference_json_string, an escaper written separately
 * that runs after lossy_utf8. The inputs are fixed tricky strings, malformed byte strings and
 * seeded random byte strings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/records.h"
#include "util/text.h"

using namespace std::chrono_literals;

namespace {

// A successful record whose status is STATUS_DONE, which the layout test shows printing as "done",
// with only the two sizes chosen by the caller.
FileResult done_result(std::uint64_t input, std::uint64_t output) {
    FileResult r;
    r.id = "1700000000000-0";
    r.path = "in/a.jpg";
    r.ok = true;
    r.status = std::string(STATUS_DONE);
    r.outputPath = "in/a_min.jpg";
    r.inputSize = input;
    r.outputSize = output;
    r.width = 640;
    r.height = 480;
    r.sourceWidth = 1280;
    r.sourceHeight = 960;
    r.format = "jpeg";
    r.quality = 78;
    r.durationMs = 12;
    return r;
}

// The string escapes of the report, written out independently: invalid UTF-8 repaired first,
// then only quotation mark, backslash and the characters below U+0020 escaped.
std::string reference_json_string(std::string_view raw) {
    std::string out = "\"";
    // Repair comes first, so the escaping below sees only valid UTF-8 and passes multi-byte
    // sequences through byte by byte.
    for (char ch : lossy_utf8(raw)) {
        const auto b = static_cast<unsigned char>(ch);
        // Bytes of 0x80 and above may be negative as char, but the default branch tests the
        // unsigned copy b, so they are copied raw, as is 0x7F.
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (b < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", b);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// A report holding one record, so tests can search for its "path" line.
std::string report_of_path(const std::string& path) {
    FileResult r = done_result(0, 0);
    r.path = path;
    return format_batch_report({r});
}

}  // namespace

TEST(Records, TaskErrorResultStartsEmpty) {
    BatchTask task{.id = "17-3", .path = "dir/x.png", .root = "dir", .input_size = 12345,
                   .source_width = 640, .source_height = 480, .file = "dir/x.png", .root_dir = "dir"};
    // Only id, path and the source dimensions are taken from the task; status becomes "error" and
    // every other field keeps its default, which the whole-record equality checks.
    const FileResult r = task_error_result(task);
    FileResult expected;
    expected.id = "17-3";
    expected.path = "dir/x.png";
    expected.status = "error";
    expected.sourceWidth = 640;
    expected.sourceHeight = 480;
    EXPECT_EQ(r, expected);
    EXPECT_EQ(r.inputSize, 0u);  // set later from the file's metadata, not from the task
    EXPECT_FALSE(r.ok);
}

TEST(Records, PathErrorResultJson) {
    const FileResult r = path_error_result("missing.jpg", "文件不存在或已被移动");
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.ok);
    const nlohmann::json j = file_result_to_json(r);
    // A compact dump with keys in alphabetical order, including an empty-valued or set "message"
    // key.
    EXPECT_EQ(j.dump(),
              R"({"durationMs":0,"format":"","height":0,"id":"","inputSize":0,"message":"文件不存在或已被移动",)"
              R"("ok":false,"outputPath":"","outputSize":0,"path":"missing.jpg","quality":0,"sourceHeight":0,)"
              R"("sourceWidth":0,"status":"error","width":0})");
}

TEST(Records, ResultJsonNumbersAreUnsigned) {
    // The largest 64-bit value, and one past the largest integer a double represents exactly, so
    // both survive only if stored as unsigned integers.
    FileResult r = done_result(18446744073709551615ull, 9007199254740993ull);
    r.quality = 255;
    r.width = 4294967295u;
    const nlohmann::json j = file_result_to_json(r);
    // Exactly 15 keys, matching the fields printed in the layout tests.
    ASSERT_EQ(j.size(), 15u);
    for (const char* key : {"durationMs", "height", "inputSize", "outputSize", "quality", "sourceHeight",
                            "sourceWidth", "width"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(j.at(key).is_number_unsigned());
    }
    const std::string text = j.dump();
    EXPECT_NE(text.find(R"("inputSize":18446744073709551615)"), std::string::npos);
    EXPECT_NE(text.find(R"("outputSize":9007199254740993)"), std::string::npos);
    EXPECT_NE(text.find(R"("quality":255)"), std::string::npos);
    EXPECT_NE(text.find(R"("width":4294967295)"), std::string::npos);
}

TEST(Records, StampDuration) {
    const auto now = std::chrono::steady_clock::now();
    // A start time in the future yields 0 rather than a wrapped-around value.
    EXPECT_EQ(stamp_duration(FileResult{}, now + 1h).durationMs, 0u);
    // 5 s and 999 µs ago must give at least 5000 ms; the upper bound only allows for a slow
    // machine.
    const FileResult r = stamp_duration(done_result(1, 1), now - 5s - 999us);
    EXPECT_GE(r.durationMs, 5000u);
    EXPECT_LT(r.durationMs, 3600000u);
    EXPECT_EQ(r.path, "in/a.jpg");  // the rest of the record is kept
}

TEST(Records, SavedBytes) {
    FileResult larger = done_result(100, 150);
    FileResult equal = done_result(100, 100);
    FileResult zero = done_result(100, 0);
    FileResult failed = done_result(1000, 10);
    failed.ok = false;
    failed.status = "error";
    FileResult skipped = done_result(500, 0);
    skipped.status = "skipped";
    FileResult missed = done_result(1000, 900);
    missed.status = "size-missed";
    EXPECT_EQ(saved_bytes({}), 0u);
    // None of these counts: larger output, equal size, a zero output size, a failed record and a
    // skipped one all add 0.
    EXPECT_EQ(saved_bytes({larger, equal, zero, failed, skipped}), 0u);
    // Worked sum: 100 to 40 saves 60, size-missed 1000 to 900 saves 100, larger adds 0 and failed
    // is excluded despite shrinking, giving 160.
    EXPECT_EQ(saved_bytes({done_result(100, 40), larger, missed, failed}), 160u);
}

TEST(Records, EmptyReport) {
    EXPECT_EQ(format_batch_report({}),
              "{\n  \"count\": 0,\n  \"failed\": 0,\n  \"files\": [],\n  \"ok\": true,\n  \"savedBytes\": 0\n}");
}

TEST(Records, ReportLayout) {
    FileResult kept = done_result(300, 300);
    kept.status = "original";
    const std::string expected =
        "{\n"
        "  \"count\": 3,\n"
        "  \"failed\": 1,\n"
        "  \"files\": [\n"
        "    {\n"
        "      \"durationMs\": 12,\n"
        "      \"format\": \"jpeg\",\n"
        "      \"height\": 480,\n"
        "      \"id\": \"1700000000000-0\",\n"
        "      \"inputSize\": 1000,\n"
        "      \"message\": \"\",\n"
        "      \"ok\": true,\n"
        "      \"outputPath\": \"in/a_min.jpg\",\n"
        "      \"outputSize\": 400,\n"
        "      \"path\": \"in/a.jpg\",\n"
        "      \"quality\": 78,\n"
        "      \"sourceHeight\": 960,\n"
        "      \"sourceWidth\": 1280,\n"
        "      \"status\": \"done\",\n"
        "      \"width\": 640\n"
        "    },\n"
        "    {\n"
        "      \"durationMs\": 0,\n"
        "      \"format\": \"\",\n"
        "      \"height\": 0,\n"
        "      \"id\": \"\",\n"
        "      \"inputSize\": 0,\n"
        "      \"message\": \"不支持的格式\",\n"
        "      \"ok\": false,\n"
        "      \"outputPath\": \"\",\n"
        "      \"outputSize\": 0,\n"
        "      \"path\": \"notes.txt\",\n"
        "      \"quality\": 0,\n"
        "      \"sourceHeight\": 0,\n"
        "      \"sourceWidth\": 0,\n"
        "      \"status\": \"error\",\n"
        "      \"width\": 0\n"
        "    },\n"
        "    {\n"
        "      \"durationMs\": 12,\n"
        "      \"format\": \"jpeg\",\n"
        "      \"height\": 480,\n"
        "      \"id\": \"1700000000000-0\",\n"
        "      \"inputSize\": 300,\n"
        "      \"message\": \"\",\n"
        "      \"ok\": true,\n"
        "      \"outputPath\": \"in/a_min.jpg\",\n"
        "      \"outputSize\": 300,\n"
        "      \"path\": \"in/a.jpg\",\n"
        "      \"quality\": 78,\n"
        "      \"sourceHeight\": 960,\n"
        "      \"sourceWidth\": 1280,\n"
        "      \"status\": \"original\",\n"
        "      \"width\": 640\n"
        "    }\n"
        "  ],\n"
        "  \"ok\": false,\n"
        "  \"savedBytes\": 600\n"
        "}";
    // Expected totals: count 3, failed 1 from the path error, savedBytes 600 from 1000 to 400 with
    // the kept record adding 0; any failure makes the top-level ok false.
    EXPECT_EQ(format_batch_report({done_result(1000, 400), path_error_result("notes.txt", "不支持的格式"), kept}),
              expected);
    const std::string all_ok = format_batch_report({kept});
    // With only the kept "original" record the report is ok with nothing failed.
    EXPECT_NE(all_ok.find("\n  \"ok\": true,\n"), std::string::npos);
    EXPECT_NE(all_ok.find("\n  \"failed\": 0,\n"), std::string::npos);
}

TEST(Records, ReportStringEscapes) {
    // Quote, backslash, slash, the short control escapes, other controls, DEL, accented and astral
    // characters, and U+2028.
    const std::string tricky = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é😀\u2028";
    const std::string expected =
        R"("q\"b\\s/\b\t\n\f\r\u0001\u001f)" "\x7f" " é😀\u2028\"";
    EXPECT_EQ(reference_json_string(tricky), expected);
    EXPECT_NE(report_of_path(tricky).find("\"path\": " + expected + ",\n"), std::string::npos);
    std::string controls;
    // All 32 control bytes, NUL included, which std::string holds fine.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    EXPECT_NE(report_of_path(controls).find(
                  R"("path": "\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
                  R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f",)"),
              std::string::npos);
}

TEST(Records, ReportRepairsInvalidUtf8) {
    // Byte strings the test treats as malformed UTF-8, some cut off at the end and some followed
    // by a quote or newline that must still be escaped.
    const std::string cases[] = {
        "a\xFF" "b", "\xE4\xB8", "\xE4\xB8x", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xF0\x9F\x98",
        "\x80\x80", "\xE0\x80\x41", "ok\xC3", "\xF0\x90\x80\"", "\xC3\n",
    };
    for (const std::string& raw : cases) {
        SCOPED_TRACE(testing::PrintToString(raw));
        std::string report;
        // nlohmann::json's dump throws on invalid UTF-8 by default, so the report must repair
        // rather than throw.
        ASSERT_NO_THROW(report = report_of_path(raw));
        EXPECT_NE(report.find("\"path\": " + reference_json_string(raw) + ",\n"), std::string::npos) << report;
        // The whole report, not only the path field, must be valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(report));
    }
}

TEST(Records, ReportMatchesEscapeRulesOnGeneratedTexts) {
    // Byte strings rich in lead, continuation and control bytes, long enough to cross any
    // internal buffer of the printer.
    const unsigned char alphabet[] = {'a', '"', '\\', 0x00, 0x01, 0x08, 0x0A, 0x1F, 0x7F, 0x80, 0xBF,
                                      0xC2, 0xC3, 0xDF, 0xE0, 0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    // A fixed seed makes every run produce the same strings, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
    for (int round = 0; round < 300; ++round) {
        // Rounds 0 to 279 cycle through lengths 0 to 23; the last 20 rounds use 3000 bytes.
        const std::size_t length = round < 280 ? static_cast<std::size_t>(round % 24) : 3000;
        std::string raw;
        for (std::size_t i = 0; i < length; ++i) raw += static_cast<char>(alphabet[pick(rng)]);
        std::string report;
        ASSERT_NO_THROW(report = report_of_path(raw));
        // ASSERT stops at the first mismatch and prints the raw bytes that caused it.
        ASSERT_NE(report.find("\"path\": " + reference_json_string(raw) + ",\n"), std::string::npos)
            << testing::PrintToString(raw);
    }
}
