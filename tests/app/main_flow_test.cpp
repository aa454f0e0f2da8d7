// End-to-end runs of the built program on inputs made in a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "support.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_cli;
using test_support::TempDir;
using test_support::write_file;

namespace {

void write_image(const fs::path& path, std::string_view format, std::uint32_t w = 64, std::uint32_t h = 48,
                 std::uint8_t alpha = 255) {
    write_file(path, test_support::encoded_file(test_support::gradient_image(w, h, alpha), format, 90, format == "png"));
}

}  // namespace

// ---- the program's texts and usage errors ---------------------------------------------------

TEST(ProgramMain, FixedTextsOnStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string_view out;
    };
    const Case cases[] = {
        {{}, INTRO_TEXT},
        {{"--help"}, HELP_TEXT},
        {{"-h", "--bogus"}, HELP_TEXT},
        {{"--version"}, "kestrin-cli 1.0.2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test_support::bracketed(c.args));
        const auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ProgramMain, UsageErrorsOnStandardError) {
    struct Case {
        std::vector<std::string> args;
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
        SCOPED_TRACE(test_support::bracketed(c.args));
        const auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// ---- runs over files ------------------------------------------------------------------------

TEST(MainFlow, MissingInputIsOneFailedResult) {
    TempDir dir;
    const auto plain = run_cli({"nope.jpg"}, dir.path());
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, "共 1 张，失败 1 张，节省 0 B\n");

    const auto json = run_cli({"--json", ""}, dir.path());
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out,
              "{\n"
              "  \"count\": 1,\n"
              "  \"failed\": 1,\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"durationMs\": 0,\n"
              "      \"format\": \"\",\n"
              "      \"height\": 0,\n"
              "      \"id\": \"\",\n"
              "      \"inputSize\": 0,\n"
              "      \"message\": \"文件不存在或已被移动\",\n"
              "      \"ok\": false,\n"
              "      \"outputPath\": \"\",\n"
              "      \"outputSize\": 0,\n"
              "      \"path\": \"\",\n"
              "      \"quality\": 0,\n"
              "      \"sourceHeight\": 0,\n"
              "      \"sourceWidth\": 0,\n"
              "      \"status\": \"error\",\n"
              "      \"width\": 0\n"
              "    }\n"
              "  ],\n"
              "  \"ok\": false,\n"
              "  \"savedBytes\": 0\n"
              "}\n");
}

TEST(MainFlow, NothingToProcess) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    write_file(dir / "empty" / "notes.txt", std::string("x"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"empty"},
                                                 std::vector<std::string>{"--json", "empty", "/dev/null"}}) {
        const auto run = run_cli(args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "kestrin-cli: 没有可处理的图片\n");
    }
}

TEST(MainFlow, ConvertsFilesAndWalkedDirectoriesToWebp) {
    TempDir dir;
    write_image(dir / "photo.jpg", "jpeg");
    fs::create_directories(dir / "album" / "sub");
    write_image(dir / "album" / "x.png", "png");
    write_image(dir / "album" / "sub" / "y.png", "png", 32, 32, 128);
    write_file(dir / "album" / "readme.txt", std::string("not an image"));

    const auto run = run_cli({"photo.jpg", "./album", "-o", "./out", "-q", "75", "--format", "webp"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const auto err = test_support::split_lines(run.err);
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_EQ(err[0], "处理 3 张");
    EXPECT_TRUE(err[1].starts_with("共 3 张，失败 0 张，节省 ")) << err[1];

    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "photo_min.webp"));
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "x_min.webp"));
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "sub" / "y_min.webp"));
    EXPECT_EQ(read_file(dir / "out" / "photo_min.webp").substr(0, 4), "RIFF");

    const auto lines = test_support::split_lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    for (const auto& line : lines) {
        EXPECT_TRUE(line.starts_with("完成\t")) << line;
        EXPECT_NE(line.find(" → "), std::string::npos) << line;
    }
    bool saw_photo = false;
    for (const auto& line : lines) {
        if (line.starts_with("完成\tphoto.jpg\t")) {
            saw_photo = true;
            EXPECT_TRUE(line.ends_with("\t./out/photo_min.webp")) << line;
        }
    }
    EXPECT_TRUE(saw_photo) << run.out;
}

TEST(MainFlow, JsonReportOrdersRejectedInputsFirst) {
    TempDir dir;
    write_image(dir / "good.jpg", "jpeg");
    write_file(dir / "notes.txt", std::string("text"));
    fs::create_directories(dir / "d");
    write_file(dir / "d" / "broken.png", std::string("definitely not a png"));

    const auto run = run_cli({"--json", "good.jpg", "missing.png", "notes.txt", "d", "good.jpg"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(run.out.ends_with("}\n"));
    const auto doc = nlohmann::json::parse(run.out);
    ASSERT_EQ(doc["count"], 4);
    EXPECT_EQ(doc["failed"], 3);
    EXPECT_EQ(doc["ok"], false);
    const auto& files = doc["files"];
    EXPECT_EQ(files[0]["path"], "notes.txt");
    EXPECT_EQ(files[0]["message"], "不支持的格式");
    EXPECT_EQ(files[1]["path"], "missing.png");
    EXPECT_EQ(files[1]["message"], "文件不存在或已被移动");
    EXPECT_EQ(files[2]["path"], "d/broken.png");
    EXPECT_EQ(files[2]["id"], "");
    EXPECT_EQ(files[2]["status"], "error");
    EXPECT_EQ(files[3]["path"], "good.jpg");
    EXPECT_EQ(files[3]["status"], "done");
    EXPECT_EQ(files[3]["format"], "jpeg");
    EXPECT_TRUE(files[3]["id"].get<std::string>().ends_with("-0"));
    EXPECT_EQ(files[3]["outputPath"], "./good_min.jpg");
    EXPECT_TRUE(fs::is_regular_file(dir / "good_min.jpg"));
}

TEST(MainFlow, RepeatedTextsAreOneTaskButOtherSpellingsAreNot) {
    TempDir dir;
    write_image(dir / "a.jpg", "jpeg");
    const auto run = run_cli({"--json", "-f", "png", "a.jpg", "a.jpg", "./a.jpg"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    const auto doc = nlohmann::json::parse(run.out);
    ASSERT_EQ(doc["count"], 2);
    std::set<std::string> outputs;
    for (const auto& f : doc["files"]) outputs.insert(f["outputPath"].get<std::string>());
    EXPECT_EQ(outputs, (std::set<std::string>{"./a_min.png", "./a_min (1).png"}));
}

TEST(MainFlow, ClosedStandardOutputDoesNotStopTheBatch) {
    TempDir dir;
    for (int i = 0; i < 6; ++i) write_image(dir / ("p" + std::to_string(i) + ".jpg"), "jpeg");
    std::string script = "cd '";
    script += dir.path().string();
    script += "' && '";
    script += KESTRIN_CLI_PATH;
    script += "' -j 2 -f webp p0.jpg p1.jpg p2.jpg p3.jpg p4.jpg p5.jpg 2>/dev/null | true; exit \\${PIPESTATUS[0]}";
    std::string command = "bash -c \"";
    command += script;
    command += '"';
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(fs::is_regular_file(dir / ("p" + std::to_string(i) + "_min.webp"))) << i;
}

TEST(MainFlow, NonUtf8FileNamesAreProcessed) {
    TempDir dir;
    fs::create_directories(dir / "in");
    const fs::path odd = dir / "in" / fs::path(std::string("caf\xE9.png"));
    write_image(odd, "png");
    const auto run = run_cli({"--json", "in", "-o", "out", "-f", "webp"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    const auto doc = nlohmann::json::parse(run.out);
    EXPECT_EQ(doc["files"][0]["path"], "in/caf\xEF\xBF\xBD.png");
    EXPECT_EQ(doc["files"][0]["status"], "done");
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "caf\xEF\xBF\xBD_min.webp"));
}

TEST(MainFlow, EveryOutputFormatReadsBackAndSvgBecomesPng) {
    TempDir dir;
    fs::create_directories(dir / "in");
    write_image(dir / "in" / "a.png", "png", 40, 30, 200);
    write_file(dir / "in" / "b.svg",
               std::string("<svg xmlns='http://www.w3.org/2000/svg' width='20' height='10'>"
                           "<rect width='10' height='10' fill='red'/></svg>"));
    struct Case {
        std::vector<std::string> options;
        const char* extension;
    };
    const Case cases[] = {{{"-f", "jpeg"}, "jpg"},        {{"-f", "png"}, "png"},
                          {{"-f", "webp"}, "webp"},       {{"-f", "tiff"}, "tiff"},
                          {{"-f", "tiff", "--lossless"}, "tiff"}, {{"-f", "webp", "--lossless"}, "webp"},
                          {{"-f", "avif"}, "avif"}};
    int round = 0;
    for (const auto& c : cases) {
        const std::string out = "out" + std::to_string(round++);
        SCOPED_TRACE(out);
        std::vector<std::string> args = {"--json", "--allow-larger", "in", "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto first = run_cli(args, dir.path());
        ASSERT_EQ(first.status, 0) << first.out;
        const auto written = nlohmann::json::parse(first.out);
        ASSERT_EQ(written["count"], 2);
        for (const auto& f : written["files"]) EXPECT_EQ(f["status"], "done") << f.dump();
        EXPECT_TRUE(fs::is_regular_file(dir / out / (std::string("a_min.") + c.extension)));
        if (std::string_view(c.extension) == "avif") continue;  // no AVIF decoder is built in

        // The outputs decode again: every file is processed, none fails.
        const auto second = run_cli({"--json", "--allow-larger", out, "-o", out + "-again", "-f", "png"}, dir.path());
        ASSERT_EQ(second.status, 0) << second.out;
        const auto again = nlohmann::json::parse(second.out);
        EXPECT_EQ(again["count"], 2);
        std::set<std::string> sizes;
        for (const auto& f : again["files"]) {
            EXPECT_EQ(f["status"], "done") << f.dump();
            sizes.insert(std::to_string(f["width"].get<int>()) + "x" + std::to_string(f["height"].get<int>()));
        }
        EXPECT_EQ(sizes, (std::set<std::string>{"40x30", "20x10"}));
    }

    const auto svg = run_cli({"--json", "in/b.svg"}, dir.path());
    ASSERT_EQ(svg.status, 0) << svg.out;
    const auto doc = nlohmann::json::parse(svg.out);
    EXPECT_EQ(doc["files"][0]["format"], "png");
    EXPECT_EQ(doc["files"][0]["width"], 20);
    EXPECT_EQ(doc["files"][0]["height"], 10);
}
