// End-to-end runs of the built program on inputs made in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "image/load.h"
#include "image/messages.h"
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

// A document that makes librsvg end its process when it is drawn.
constexpr std::string_view RENDERER_ENDING_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\"><text font-size=\"1e30\">x</text></svg>";

// The report's entry for each input path.
std::map<std::string, nlohmann::json> files_by_path(const nlohmann::json& report) {
    // A later entry with the same path replaces an earlier one, so this helper is only useful when
    // paths are distinct.
    std::map<std::string, nlohmann::json> files;
    for (const auto& f : report["files"]) files[f["path"].get<std::string>()] = f;
    return files;
}

// Sets a resource limit in the child of run_cli_with; the child ends with 126 when it cannot.
void limit_in_child(int resource, rlim_t value) {
    // Soft and hard limits are set together, so the program cannot raise the limit back.
    const rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0) ::_exit(126);
}

// Waits until the pipe holds all it can take or the child has ended (leaving it to be reaped).
// Gives up after a minute, which only guards against a hang.
void wait_until_pipe_full_or_child_ended(pid_t child, int fd) {
    // If F_GETPIPE_SZ fails, capacity is not positive and only the child's end stops the wait.
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    // 6000 rounds of 10 ms make up the minute.
    for (int round = 0; round < 6000; ++round) {
        int queued = 0;
        if (capacity > 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued >= capacity) return;
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped so the runner can still collect its status.
        if (::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) return;
        ::usleep(10000);
    }
}

// Every regular file under the directory, by its path relative to it.
std::set<std::string> files_under(const fs::path& dir) {
    // Paths are relative to dir, so a file at out/sub/y_min.webp shows as sub/y_min.webp.
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir).native());
    return files;
}

}  // namespace

// ---- the program's texts and usage errors ---------------------------------------------------

TEST(ProgramMain, FixedTextsOnStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string_view out;
    };
    // -h followed by an unknown option still prints help with status 0, so help wins over the bad
    // option.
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
    // Each usage error exits with 2 and leaves standard output empty.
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
    // A missing file named directly is a failed result, not a usage error: it exits with 1 and
    // writes only the summary to standard error.
    const auto plain = run_cli({"nope.jpg"}, dir.path());
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, "共 1 张，失败 1 张，节省 0 B\n");

    // An empty path gives the same failure; its record has an empty id and every number is zero.
    const auto json = run_cli({"--json", ""}, dir.path());
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    // Keys come out in sorted order with two-space indentation and a final newline, so the whole
    // text can be compared exactly.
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
    // Both forms exit with 1 and print one line on standard error; /dev/null is no image either,
    // and --json does not turn this into a report.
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

    // With ./album walked and -o ./out, outputs keep the path below the walk root: sub/y.png goes
    // to out/sub/y_min.webp, and readme.txt is not counted.
    const auto run = run_cli({"photo.jpg", "./album", "-o", "./out", "-q", "75", "--format", "webp"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const auto err = test_support::split_lines(run.err);
    // Standard error holds exactly the count line and the summary.
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_EQ(err[0], "处理 3 张");
    EXPECT_TRUE(err[1].starts_with("共 3 张，失败 0 张，节省 ")) << err[1];

    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "photo_min.webp"));
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "x_min.webp"));
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "sub" / "y_min.webp"));
    // A WebP file begins with the RIFF tag.
    EXPECT_EQ(read_file(dir / "out" / "photo_min.webp").substr(0, 4), "RIFF");

    const auto lines = test_support::split_lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    for (const auto& line : lines) {
        // Each line is tab-separated and starts with the status, and each holds an arrow
        // somewhere.
        EXPECT_TRUE(line.starts_with("完成\t")) << line;
        EXPECT_NE(line.find(" → "), std::string::npos) << line;
    }
    bool saw_photo = false;
    for (const auto& line : lines) {
        if (line.starts_with("完成\tphoto.jpg\t")) {
            saw_photo = true;
            // The output path ends the line, spelled with the -o text as given.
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

    // good.jpg given twice counts once, so five arguments give four results.
    const auto run = run_cli({"--json", "good.jpg", "missing.png", "notes.txt", "d", "good.jpg"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(run.out.ends_with("}\n"));
    const auto doc = nlohmann::json::parse(run.out);
    ASSERT_EQ(doc["count"], 4);
    EXPECT_EQ(doc["failed"], 3);
    EXPECT_EQ(doc["ok"], false);
    const auto& files = doc["files"];
    // notes.txt leads, ahead of missing.png even though it came later on the command line;
    // d/broken.png follows with an empty id, and only good.jpg has an id, ending in -0.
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
    // Identical texts collapse into one task, but ./a.jpg is another spelling and becomes a second
    // one. Its output takes the " (1)" suffix instead of replacing the first.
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
    // Standard output is piped into true, which exits without reading, so the program writes into
    // a closed pipe; PIPESTATUS[0] makes the shell exit with the program's status, not with
    // true's.
    script += "' -j 2 -f webp p0.jpg p1.jpg p2.jpg p3.jpg p4.jpg p5.jpg 2>/dev/null | true; exit \\${PIPESTATUS[0]}";
    std::string command = "bash -c \"";
    command += script;
    command += '"';
    // std::system runs sh, which hands the script to bash; the backslash before the dollar keeps
    // sh from expanding PIPESTATUS itself.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // All six outputs must exist, so the failing writes to standard output did not stop the later
    // files.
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
    // The report shows the 0xE9 byte as U+FFFD, and the output file is named from that display
    // text.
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
    // The two lossless cases come after the lossy ones of the same format.
    const Case cases[] = {{{"-f", "jpeg"}, "jpg"},        {{"-f", "png"}, "png"},
                          {{"-f", "webp"}, "webp"},       {{"-f", "tiff"}, "tiff"},
                          {{"-f", "tiff", "--lossless"}, "tiff"}, {{"-f", "webp", "--lossless"}, "webp"},
                          {{"-f", "avif"}, "avif"}};
    int round = 0;
    for (const auto& c : cases) {
        // Each case writes to its own outN folder, so outputs from earlier cases never feed later
        // ones.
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

    // An SVG converted without -f comes out as PNG at the document's 20 x 10 size.
    const auto svg = run_cli({"--json", "in/b.svg"}, dir.path());
    ASSERT_EQ(svg.status, 0) << svg.out;
    const auto doc = nlohmann::json::parse(svg.out);
    EXPECT_EQ(doc["files"][0]["format"], "png");
    EXPECT_EQ(doc["files"][0]["width"], 20);
    EXPECT_EQ(doc["files"][0]["height"], 10);
}

// ---- one file, or the system around the run, never takes the batch down ----------------------

TEST(MainFlow, DocumentThatEndsTheSvgRendererFailsOnlyItself) {
    TempDir dir;
    fs::create_directories(dir / "in");
    write_image(dir / "in" / "a.png", "png");
    write_image(dir / "in" / "b.jpg", "jpeg");
    write_file(dir / "in" / "bad.svg", std::string(RENDERER_ENDING_SVG));

    // The renderer failure marks only bad.svg; the other two files are done and the exit status is
    // 1.
    const auto plain = run_cli({"--allow-larger", "-f", "webp", "in", "-o", "out"}, dir.path());
    EXPECT_EQ(plain.status, 1);
    const auto err = test_support::split_lines(plain.err);
    ASSERT_EQ(err.size(), 2u) << plain.err;
    EXPECT_EQ(err[0], "处理 3 张");
    EXPECT_TRUE(err[1].starts_with("共 3 张，失败 1 张，节省 ")) << err[1];
    std::vector<std::string> lines = test_support::split_lines(plain.out);
    // Result lines need not follow input order, so they are sorted before checking.
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 3u) << plain.out;
    EXPECT_EQ(lines[0], "失败\tbad.svg\t无法识别图片（文件可能已损坏）");
    EXPECT_TRUE(lines[1].starts_with("完成\ta.png\t")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("完成\tb.jpg\t")) << lines[2];

    const auto json = run_cli({"--json", "--allow-larger", "-f", "webp", "in", "-o", "out-json"}, dir.path());
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    const auto report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["count"], 3);
    EXPECT_EQ(report["failed"], 1);
    auto files = files_by_path(report);
    EXPECT_EQ(files["in/a.png"]["status"], "done");
    EXPECT_EQ(files["in/b.jpg"]["status"], "done");
    EXPECT_EQ(files["in/bad.svg"]["status"], "error");
    EXPECT_EQ(files["in/bad.svg"]["message"], MSG_UNREADABLE_IMAGE);
    // The JSON run leaves no output for bad.svg.
    EXPECT_EQ(files_under(dir / "out-json"), (std::set<std::string>{"a_min.webp", "b_min.webp"}));
}

TEST(MainFlow, WriteBeyondTheFileSizeLimitFailsOnlyThatFile) {
    TempDir dir;
    fs::create_directories(dir / "in");
    // Noise stays large as a lossless PNG (about 160 KB); one colour takes a hundred bytes.
    write_file(dir / "in" / "big.png", test_support::encoded_file(test_support::noise_image(200, 200), "png", 90, true));
    write_file(dir / "in" / "small.png",
               test_support::encoded_file(test_support::solid_image(8, 8, 1, 2, 3, 255), "png", 90, true));
    test_support::CliSetup setup;
    // 64 KiB caps every file the child writes, far below the noise PNG's output, so that write
    // fails with EFBIG while the small file fits.
    setup.in_child = [] { limit_in_child(RLIMIT_FSIZE, 64 * 1024); };
    const auto run = test_support::run_cli_with(
        {"--json", "-j", "1", "-f", "png", "--lossless", "--allow-larger", "in", "-o", "out"}, dir.path(), setup);
    ASSERT_EQ(run.status, 1) << run.err;
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["count"], 2);
    EXPECT_EQ(report["failed"], 1);
    auto files = files_by_path(report);
    EXPECT_EQ(files["in/big.png"]["status"], "error");
    // The message is the processing-failed prefix followed by the text for EFBIG.
    EXPECT_EQ(files["in/big.png"]["message"], std::string(MSG_PROCESSING_FAILED_DETAIL_PREFIX) + io_error_text(EFBIG));
    EXPECT_EQ(files["in/small.png"]["status"], "done");
    // No temporary file is left behind.
    EXPECT_EQ(test_support::names_in(dir / "out"), std::vector<std::string>{"small_min.png"});
}

TEST(MainFlow, PaletteQuantiserWorksAloneUnderAnAddressSpaceLimit) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer needs more address space than the test allows";
#endif
    // Every thread's stack takes 256 MiB of the 640 MiB: the batch's one worker fits, a team of
    // quantiser threads beside it does not.
    constexpr rlim_t STACK = rlim_t{256} << 20, ADDRESS_SPACE = rlim_t{640} << 20;
    rlimit stack{}, address_space{};
    ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &address_space), 0);
    // Skips when a hard limit is below what the child needs, since the child could not set its
    // limits and would exit with 126.
    if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < STACK) GTEST_SKIP() << "stack size limited";
    if (address_space.rlim_max != RLIM_INFINITY && address_space.rlim_max < ADDRESS_SPACE)
        GTEST_SKIP() << "address space limited";
    TempDir dir;
    write_image(dir / "in.png", "png", 400, 300);
    test_support::CliSetup setup;
    setup.in_child = [] {
        // Both limits are set in the child only, so the test process keeps its own.
        limit_in_child(RLIMIT_STACK, STACK);
        limit_in_child(RLIMIT_AS, ADDRESS_SPACE);
    };
    const auto run = test_support::run_cli_with({"--json", "-j", "1", "-f", "png", "--allow-larger", "in.png", "-o", "out"},
                                                dir.path(), setup);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(run.err, "");
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["files"][0]["status"], "done");
    // The written PNG decodes back to the full 400 x 300.
    const auto decoded = load_image(dir / "out" / "in_min.png");
    ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
    EXPECT_EQ(decoded->image.width, 400u);
    EXPECT_EQ(decoded->image.height, 300u);
}

TEST(MainFlow, NamesThatDifferOnlyInBytesThatAreNotUtf8AreTwoFiles) {
    struct Case {
        const char* layout;
        std::string first, second;
    };
    // 0xFF and 0xFE both display as U+FFFD, so the two inputs look alike as text; the cases put
    // the difference in the file name or in a parent folder.
    const Case cases[] = {
        {"one folder", "in/\xFF.jpg", "in/\xFE.jpg"},
        {"two folders", "in/\xFF/a.jpg", "in/\xFE/a.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        TempDir dir;
        fs::create_directories((dir / c.first).parent_path());
        fs::create_directories((dir / c.second).parent_path());
        write_image(dir / c.first, "jpeg", 64, 48);
        // Different sizes tell the two outputs apart in the report.
        write_image(dir / c.second, "jpeg", 32, 24);
        const auto run = run_cli({"--json", "-f", "webp", "in", "-o", "out"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.out;
        const auto report = nlohmann::json::parse(run.out);
        EXPECT_EQ(report["count"], 2);
        std::set<std::string> sizes;
        for (const auto& f : report["files"]) {
            EXPECT_EQ(f["status"], "done") << f.dump();
            sizes.insert(std::to_string(f["width"].get<int>()) + "x" + std::to_string(f["height"].get<int>()));
        }
        EXPECT_EQ(sizes, (std::set<std::string>{"64x48", "32x24"}));
        EXPECT_EQ(files_under(dir / "out").size(), 2u);  // the texts of the two may be alike, the files are not
    }
}

// ---- every input safe, every result true -----------------------------------------------------

TEST(MainFlow, UnderOverwriteNoInputIsReplaced) {
    TempDir dir;
    write_image(dir / "a.png", "png", 40, 30);
    // a_min.png already exists, is itself an input, and is also the name a.png's output would
    // take.
    write_file(dir / "a_min.png", test_support::encoded_file(test_support::noise_image(20, 10), "png", 90, true));
    const std::string a = read_file(dir / "a.png"), a_min = read_file(dir / "a_min.png");
    // Under overwrite, a.png's output would replace a_min.png, but that file is an input, so it
    // gets a_min (1).png; a_min.png's own output is a_min_min.png.
    const auto run = run_cli({"--json", "-j", "1", "--conflict", "overwrite", "--allow-larger", "a.png", "a_min.png"},
                             dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(dir / "a.png"), a);
    EXPECT_EQ(read_file(dir / "a_min.png"), a_min);
    const auto report = nlohmann::json::parse(run.out);
    auto files = files_by_path(report);
    EXPECT_EQ(files["a.png"]["outputPath"], "./a_min (1).png");
    EXPECT_EQ(files["a_min.png"]["outputPath"], "./a_min_min.png");
    EXPECT_EQ(files["a_min.png"]["inputSize"], a_min.size());  // read from its own bytes
    EXPECT_EQ(files["a_min.png"]["sourceWidth"], 20);
}

// An input that cannot be read is an input all the same: it fails, and it keeps its bytes.
TEST(MainFlow, UnderOverwriteAnInputThatFailsIsNotReplacedEither) {
    TempDir dir;
    write_image(dir / "a.png", "png", 40, 30);
    // The file has a .png name but no valid content, so it fails, yet it still counts as an input
    // whose name may not be overwritten.
    write_file(dir / "a_min.png", std::string("a PNG that lost its header"));
    const auto run = run_cli({"--json", "--conflict", "overwrite", "--allow-larger", "a.png", "a_min.png"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(dir / "a_min.png"), "a PNG that lost its header");
    const auto report = nlohmann::json::parse(run.out);
    auto files = files_by_path(report);
    EXPECT_EQ(files["a_min.png"]["status"], "error");
    EXPECT_EQ(files["a.png"]["status"], "done");
    EXPECT_EQ(files["a.png"]["outputPath"], "./a_min (1).png");
}

TEST(MainFlow, OverwriteRunMadeAgainGivesTheSameFiles) {
    TempDir dir;
    for (int i = 0; i < 4; ++i) {
        fs::create_directories(dir / "in" / ("d" + std::to_string(i)));
        write_image(dir / "in" / ("d" + std::to_string(i)) / "a.png", "png", 20 + i, 10);
    }
    // Four a.png files flattened into one folder take a_min.png and a_min (1) to (3).png.
    const std::vector<std::string> names = {"a_min (1).png", "a_min (2).png", "a_min (3).png", "a_min.png"};
    // Three identical runs: each run must replace the previous outputs instead of adding further
    // suffixed names, so the folder stays at these four.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto run = run_cli({"-o", "out", "--flatten", "--conflict", "overwrite", "--allow-larger", "in"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_EQ(test_support::names_in(dir / "out"), names);
    }
}

TEST(MainFlow, FullNonBlockingStandardOutputIsWaitedOn) {
    TempDir dir;
    // Inputs that do not exist each give a result at once, and the report runs to hundreds of KB.
    std::vector<std::string> args = {"--json"};
    // Each missing input fails at once, so the report is written faster than the reader takes it.
    for (int i = 0; i < 2000; ++i) args.push_back("missing-" + std::to_string(i) + ".jpg");
    test_support::CliSetup setup;
    // With standard output non-blocking, writes into the full pipe return EAGAIN instead of
    // waiting, yet the report must still arrive whole.
    setup.in_child = [] { ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK); };
    // The reader falls behind: nothing is read until the pipe is full.
    setup.before_reading = [](pid_t child, int out, int) { wait_until_pipe_full_or_child_ended(child, out); };
    const auto run = test_support::run_cli_with(args, dir.path(), setup);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    // A truncated report would fail here, before parsing.
    ASSERT_TRUE(run.out.ends_with("}\n")) << run.out.size() << " bytes";
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["count"], 2000);
    EXPECT_EQ(report["files"].size(), 2000u);
}

TEST(MainFlow, ClosedStandardDescriptorsNeverReachAnOutputFile) {
    TempDir dir;
    fs::create_directories(dir / "in");
    std::vector<Rgba8Image> images;
    for (unsigned i = 0; i < 30; ++i) {
        // Different widths and seeds make every image distinct, so stray bytes in any output would
        // break decoding or the pixel comparison.
        images.push_back(test_support::noise_image(60 + i, 40, 255, i));
        write_file(dir / "in" / ("p" + std::to_string(100 + i) + ".png"),
                   test_support::encoded_file(images.back(), "png", 90, true));
    }
    struct Case {
        const char* closed;
        std::vector<int> fds;
    };
    // Closed descriptors are the lowest free numbers, so files the program opens can take them,
    // and an output opened as descriptor 1 would receive printed text.
    const Case cases[] = {{"standard output", {1}}, {"all three", {0, 1, 2}}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closed);
        const std::string out = "out" + std::to_string(round++);
        test_support::CliSetup setup;
        setup.in_child = [&c] {
            for (const int fd : c.fds) ::close(fd);
        };
        const auto run =
            test_support::run_cli_with({"-j", "8", "-f", "png", "--lossless", "--allow-larger", "in", "-o", out},
                                       dir.path(), setup);
        EXPECT_EQ(run.status, 0);
        // Each output is the whole image and nothing else: no progress text inside.
        for (unsigned i = 0; i < 30; ++i) {
            const fs::path output = dir / out / ("p" + std::to_string(100 + i) + "_min.png");
            SCOPED_TRACE(output.filename().native());
            const std::string bytes = read_file(output);
            EXPECT_FALSE(test_support::strict_png_chunks(Bytes(bytes.begin(), bytes.end())).empty());
            const auto decoded = load_image(output);
            ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
            // The pixels must equal the source exactly, since the output is lossless PNG.
            EXPECT_EQ(decoded->image, images[i]);
        }
    }
}

TEST(MainFlow, ProcessesSharingAnOutputFolderEachPickFreeNames) {
    TempDir dir;
    fs::create_directories(dir / "in");
    for (unsigned i = 0; i < 100; ++i)
        write_file(dir / "in" / ("p" + std::to_string(100 + i) + ".png"),
                   test_support::encoded_file(test_support::solid_image(8, 8, 0, 0, static_cast<std::uint8_t>(i), 255),
                                              "png", 90, true));
    // Both runs want the one name "x.png" for every file.
    const std::vector<std::string> args = {"--json", "--allow-larger", "--template", "x", "in", "-o", "out"};
    // Two processes run at once against the same output folder.
    auto first = std::async(std::launch::async, [&] { return run_cli(args, dir.path()); });
    auto second = std::async(std::launch::async, [&] { return run_cli(args, dir.path()); });
    std::set<std::string> outputs;
    for (const auto& run : {first.get(), second.get()}) {
        EXPECT_EQ(run.status, 0) << run.err;
        const auto report = nlohmann::json::parse(run.out);
        EXPECT_EQ(report["count"], 100);
        for (const auto& f : report["files"]) {
            EXPECT_EQ(f["status"], "done") << f.dump();
            outputs.insert(f["outputPath"].get<std::string>());
        }
    }
    // There are 200 distinct paths and 200 files: no name was handed out twice, across processes
    // or within one.
    EXPECT_EQ(outputs.size(), 200u);
    EXPECT_EQ(test_support::names_in(dir / "out").size(), 200u);
}

// ---- SIGINT and SIGTERM ---------------------------------------------------------------------

namespace {

// An uncompressed RGB TIFF of noise: quick to decode, and larger once re-encoded without loss.
Bytes raw_noise_tiff(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    using test_support::le16;
    using test_support::le32;
    // The layout is an 8-byte header, then the entry table at 8 (a 2-byte count, ten 12-byte
    // entries, a 4-byte next offset), so BITS = 8 + 2 + 120 + 4 = 134. Three 16-bit values sit
    // there, so pixel data starts at DATA = 140.
    constexpr std::uint32_t IFD = 8, ENTRIES = 10, BITS = IFD + 2 + ENTRIES * 12 + 4, DATA = BITS + 6;
    // Three bytes per pixel, so 3072 x 2048 gives 18,874,368 bytes.
    const std::uint32_t size = width * height * 3;
    // A single value of type 3 is written as 16 bits plus two zero bytes to fill the 4-byte value
    // field; other values take all 4 bytes.
    const auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        return test_support::concat({le16(tag), le16(type), le32(count), type == 3 && count == 1 ? le16(value) : le32(value),
                                     type == 3 && count == 1 ? le16(0) : Bytes{}});
    };
    Bytes tiff = test_support::concat({{'I', 'I', 42, 0}, le32(IFD), le16(ENTRIES),
                                       entry(256, 4, 1, width), entry(257, 4, 1, height), entry(258, 3, 3, BITS),
                                       entry(259, 3, 1, 1), entry(262, 3, 1, 2), entry(273, 4, 1, DATA),
                                       entry(277, 3, 1, 3), entry(278, 4, 1, height), entry(279, 4, 1, size),
                                       entry(284, 3, 1, 1), le32(0), le16(8), le16(8), le16(8)});
    // Grows the buffer to the end of the pixel data; the bytes before DATA are the header written
    // above.
    tiff.resize(DATA + size);
    // The seed picks the noise: equal seeds give equal pixels, and different seeds give different
    // ones.
    std::uint64_t state = 0x9E3779B97F4A7C15u * (seed + 1);
    for (std::size_t k = DATA; k < tiff.size(); ++k) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Each pixel byte takes bits 24 to 31 of the state after three shift-and-xor steps.
        tiff[k] = static_cast<std::uint8_t>(state >> 24);
    }
    return tiff;
}

// The threads of a process, by their ids.
std::vector<pid_t> threads_of(pid_t pid) {
    std::vector<pid_t> threads;
    // Each entry under /proc/<pid>/task is named by a thread id, and the main thread's id equals
    // pid.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        threads.push_back(static_cast<pid_t>(std::stol(entry.path().filename().native())));
    return threads;
}

// The name of the first file created in the watched directory whose name starts with `prefix`;
// nothing when the child ends first (or after a minute, which only guards against a hang).
std::optional<std::string> wait_for_created(int watch, std::string_view prefix, pid_t child) {
    // The buffer is aligned so events can be read in place.
    alignas(inotify_event) char buffer[4096];
    // 600 polls of 100 ms make up the minute.
    for (int round = 0; round < 600; ++round) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events without a name are skipped, and the first name with the prefix ends the
                // wait.
                if (event->len > 0 && std::string_view(event->name).starts_with(prefix)) return std::string(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            continue;
        }
        siginfo_t info{};
        // When nothing arrived within 100 ms, a child that has ended stops the wait; WNOWAIT
        // leaves it to be reaped by the runner.
        if (::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) return std::nullopt;
    }
    return std::nullopt;
}

struct InterruptedRun {
    test_support::RunResult run;
    bool caught = false;  // the process was stopped while the temporary was there, and then signalled
};

// Runs the program in `cwd` and stops it as soon as a temporary whose name starts with `prefix`
// appears in `dir`. When the temporary is still there, the thread writing it (the one batch
// worker; the main thread waits for it) gets `signals` before the process goes on, so they arrive
// while the file is being written, not yet published.
InterruptedRun interrupt_during_write(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& dir,
                                      std::string_view prefix, const std::vector<int>& signals) {
    InterruptedRun result;
    // The watch exists before the child starts, so the temporary's creation cannot be missed.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) {
        ADD_FAILURE() << "no inotify watch on " << dir;
        return result;
    }
    test_support::CliSetup setup;
    setup.before_reading = [&](pid_t child, int, int) {
        const auto name = wait_for_created(watch, prefix, child);
        // No temporary was seen, so the run goes on undisturbed and caught stays false.
        if (!name) return;
        ::kill(child, SIGSTOP);
        siginfo_t info{};
        // Waits until the stop has taken effect; if the child ended instead, nothing is sent.
        if (::waitid(P_PID, child, &info, WSTOPPED | WEXITED | WNOWAIT) != 0 || info.si_code != CLD_STOPPED) return;
        // If the temporary had already gone before the stop, the chance is lost and caught stays
        // false so the caller tries again.
        if (fs::exists(dir / *name)) {
            std::vector<pid_t> others = threads_of(child);
            // Only threads other than the main one remain, and exactly one is expected.
            std::erase(others, child);
            if (others.size() == 1) {
                // tgkill aims each signal at the worker thread itself, so it arrives in the thread
                // doing the write.
                for (const int signal : signals) ::syscall(SYS_tgkill, child, others[0], signal);
                result.caught = true;
            } else {
                ADD_FAILURE() << "expected one worker thread beside the main thread, found " << others.size();
            }
        }
        ::kill(child, SIGCONT);
    };
    result.run = test_support::run_cli_with(args, cwd, setup);
    ::close(watch);
    return result;
}

// Three inputs processed one after the other: a small one, a large one whose output takes a while
// to write, and a small one again.
void write_interrupt_inputs(const fs::path& dir) {
    // The 16 x 16 inputs are quick, while 3072 x 2048 makes big's output slow to write, leaving
    // time for the watcher to stop the process.
    write_file(dir / "1.tiff", raw_noise_tiff(16, 16, 1));
    write_file(dir / "big.tiff", raw_noise_tiff(3072, 2048, 2));
    write_file(dir / "3.tiff", raw_noise_tiff(16, 16, 3));
    fs::create_directories(dir / "out");
}

// The output of the first input is complete: it shows the input's pixels.
void expect_first_output_whole(const fs::path& dir) {
    // Compares pixels with the input, so a partly written output would fail.
    const auto written = load_image(dir / "out" / "1_min.tiff");
    const auto input = load_image(dir / "1.tiff");
    ASSERT_TRUE(written.has_value()) << user_message(written.error());
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(written->image, input->image);
}

// Each interrupt test makes this many attempts before skipping.
constexpr int INTERRUPT_ATTEMPTS = 3;
// The watch waits for a file whose name starts with this text, which is how big's temporary shows
// up in out.
constexpr std::string_view BIG_TEMPORARY = ".big_min.tiff.kestrin-";

}  // namespace

// A SIGINT while a file is written: that file is not published and its temporary goes, no file
// is begun after it, the summary counts the cancelled files, and the run ends by SIGINT.
TEST(MainFlowInterrupted, SigintDuringAWriteLeavesNoTemporaryAndEndsBySigint) {
    // Each attempt gets a fresh directory, since an attempt that was not caught ran to completion.
    for (int attempt = 0; attempt < INTERRUPT_ATTEMPTS; ++attempt) {
        TempDir dir;
        write_interrupt_inputs(dir.path());
        const auto interrupted = interrupt_during_write(
            {"-j", "1", "-f", "tiff", "--lossless", "--allow-larger", "-o", "out", "1.tiff", "big.tiff", "3.tiff"},
            dir.path(), dir / "out", BIG_TEMPORARY, {SIGINT});
        if (!interrupted.caught) continue;
        const auto& r = interrupted.run;
        // 128 plus the signal number is how the runner reports a process ended by that signal.
        EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
        // Only the first output exists: big's temporary was removed and 3.tiff was never begun.
        EXPECT_EQ(test_support::names_in(dir / "out"), std::vector<std::string>{"1_min.tiff"});
        expect_first_output_whole(dir.path());
        EXPECT_TRUE(r.out.starts_with("完成\t1.tiff\t")) << r.out;
        // big.tiff gets a cancelled line and 3.tiff gets none, yet both count: three files, two
        // failed.
        EXPECT_TRUE(r.out.ends_with("\n已取消\tbig.tiff\t已取消\n")) << r.out;
        EXPECT_TRUE(r.err.starts_with("处理 3 张\n共 3 张，失败 2 张，")) << r.err;
        return;
    }
    GTEST_SKIP() << "the write was over each time before the program could be stopped";
}

// The same for SIGTERM while a kept input is copied, with the JSON report: it is printed whole
// before the run ends by SIGTERM.
TEST(MainFlowInterrupted, SigtermDuringACopyLeavesNoTemporaryAndReportsTheCancelledFiles) {
    for (int attempt = 0; attempt < INTERRUPT_ATTEMPTS; ++attempt) {
        TempDir dir;
        write_interrupt_inputs(dir.path());
        // Without --allow-larger, the first input is kept as a byte copy, as the checks on
        // 1_min.tiff show; big's copy is what is interrupted.
        const auto interrupted = interrupt_during_write(
            {"-j", "1", "--json", "-f", "tiff", "--lossless", "-o", "out", "1.tiff", "big.tiff", "3.tiff"}, dir.path(),
            dir / "out", BIG_TEMPORARY, {SIGTERM});
        if (!interrupted.caught) continue;
        const auto& r = interrupted.run;
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(test_support::names_in(dir / "out"), std::vector<std::string>{"1_min.tiff"});
        EXPECT_EQ(read_file(dir / "out" / "1_min.tiff"), read_file(dir / "1.tiff"));
        const auto report = nlohmann::json::parse(r.out);
        EXPECT_EQ(report["count"], 3);
        EXPECT_EQ(report["failed"], 2);
        auto files = files_by_path(report);
        // The kept first input is reported as original, not done.
        EXPECT_EQ(files["1.tiff"]["status"], "original");
        for (const char* cancelled : {"big.tiff", "3.tiff"}) {
            SCOPED_TRACE(cancelled);
            EXPECT_EQ(files[cancelled]["status"], "cancelled");
            EXPECT_EQ(files[cancelled]["message"], "已取消");
            EXPECT_EQ(files[cancelled]["outputPath"], "");
        }
        return;
    }
    GTEST_SKIP() << "the copy was over each time before the program could be stopped";
}

// A second signal ends the run at once, without the summary, and still leaves no temporary.
TEST(MainFlowInterrupted, SecondSignalEndsTheRunAtOnceAndLeavesNoTemporary) {
    for (int attempt = 0; attempt < INTERRUPT_ATTEMPTS; ++attempt) {
        TempDir dir;
        write_interrupt_inputs(dir.path());
        const auto interrupted = interrupt_during_write(
            {"-j", "1", "-f", "tiff", "--lossless", "--allow-larger", "-o", "out", "1.tiff", "big.tiff", "3.tiff"},
            dir.path(), dir / "out", BIG_TEMPORARY, {SIGINT, SIGTERM});
        if (!interrupted.caught) continue;
        const auto& r = interrupted.run;
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        EXPECT_EQ(test_support::names_in(dir / "out"), std::vector<std::string>{"1_min.tiff"});
        expect_first_output_whole(dir.path());
        // Standard error holds only the count line, with no summary.
        EXPECT_EQ(r.err, "处理 3 张\n");
        EXPECT_TRUE(r.out.starts_with("完成\t1.tiff\t")) << r.out;
        // big.tiff never appears in standard output, not even as cancelled.
        EXPECT_EQ(r.out.find("big.tiff"), std::string::npos) << r.out;
        return;
    }
    GTEST_SKIP() << "the write was over each time before the program could be stopped";
}

// The inspection's workers share as many SVG renderers as the batch has workers, each holding a
// descriptor: a run with few descriptors to spare still does every file.
TEST(MainFlow, SvgRenderersFollowTheWorkerCountUnderATightDescriptorLimit) {
    TempDir dir;
    fs::create_directories(dir / "in");
    for (int i = 0; i < 64; ++i)
        write_file(dir / "in" / ("i" + std::to_string(i) + ".svg"),
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"4\"/>");
    test_support::CliSetup setup;
    // Fourteen descriptors in all; with -j 1 only one renderer is shared, and every one of the 64
    // files must still be done.
    setup.in_child = [] { limit_in_child(RLIMIT_NOFILE, 14); };
    const auto run = test_support::run_cli_with({"--json", "-j", "1", "-f", "png", "in", "-o", "out"}, dir.path(), setup);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto report = nlohmann::json::parse(run.out);
    ASSERT_EQ(report["files"].size(), 64u);
    for (const auto& f : report["files"]) EXPECT_EQ(f["status"], "done") << f.dump();
}
