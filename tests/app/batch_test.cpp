/*
 * Tests for the batch runner. They cover the size and progress-line text it prints, how many
 * workers and threads per worker it picks, and whole run_batch calls over real, missing and
 * cancelled files. run_printed swaps the process's standard output descriptor for a file around
 * one run_batch call, so a test can compare what was printed with the results returned.
 * missing_task fills a BatchTask with a fixed declared size and dimensions, which later show up in
 * cancelled results. Tests that touch disk work in a TempDir and inspect its "out" directory
 * afterwards to count the files written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/batch.h"
#include "app/inspect.h"
#include "app/records.h"
#include "app/settings.h"
#include "child_processes.h"
#include "dec/svg.h"
#include "support.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// Returned by run_printed and unpacked with structured bindings, so a test can check the results
// and the printed text side by side.
struct PrintedBatch {
    std::vector<FileResult> results;
    std::string out;  // what the batch printed on standard output
};

// Runs the batch with standard output sent to a file in `dir`.
PrintedBatch run_printed(const fs::path& dir, const std::vector<BatchTask>& tasks, const Settings& settings,
                         const std::atomic<bool>& cancel, bool json) {
    // The file lives in the test's own directory; O_TRUNC below lets a second call into the same
    // directory start from an empty file.
    const fs::path file = dir / "stdout.txt";
    // Keeps a copy of the real standard output so it can be put back after the batch; without it
    // the rest of the test run would keep writing into the file.
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    // run_batch runs while descriptor 1 still points at the file; the printed text is filled in
    // only after standard output is restored.
    PrintedBatch printed{run_batch(tasks, serialize_settings(settings), cancel, json), {}};
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The file is read after the restore, so nothing this test prints afterwards can end up in it.
    printed.out = test_support::read_file(file);
    return printed;
}

// The path and root are stored both as strings and as filesystem paths, with the root being the
// file's parent directory. The declared size 1234 and 640 by 480 dimensions are not read from the
// file; a cancelled result must echo them back unchanged. Callers that write a real image
// overwrite input_size with its true length.
BatchTask missing_task(const fs::path& path, std::string id) {
    BatchTask task;
    task.id = std::move(id);
    task.path = path.string();
    task.root = path.parent_path().string();
    task.input_size = 1234;
    task.source_width = 640;
    task.source_height = 480;
    task.file = path;
    task.root_dir = path.parent_path();
    return task;
}

// A finished result with only the two sizes varying, so a test can check just the percentage at
// the end of the progress line.
FileResult sized(std::uint64_t input, std::uint64_t output) {
    FileResult r;
    r.status = "done";
    r.path = "a.jpg";
    r.inputSize = input;
    r.outputSize = output;
    return r;
}

}  // namespace

// The unit is chosen from the unrounded value, and so is the number of decimals: two below 10, one
// below 100, none from 100 up. For example, 10235 bytes is 9.995 KB, so it gets two decimals and
// prints as 10.00. Likewise 1048575 bytes is 1023.999 KB, which stays in KB and rounds to 1024.
// Ties round to even: 100.5 gives 100 and 101.5 gives 102. GB is the largest unit, so 1 TiB prints
// as 1024 GB.
TEST(BatchHumanSize, UnitsAndDecimals) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1152, "1.12 KB"},  // 1.125: an exact tie goes to the even digit
        {1153, "1.13 KB"},
        {1168, "1.14 KB"},  // 1.140625
        {10235, "10.00 KB"},  // decimals chosen before rounding
        {10240, "10.0 KB"},
        {102400, "100 KB"},
        {102912, "100 KB"},  // 100.5
        {103936, "102 KB"},  // 101.5
        {1048575, "1024 KB"},
        {1048576, "1.00 MB"},
        {1572864, "1.50 MB"},
        {1073741824, "1.00 GB"},
        {1099511627776, "1024 GB"},
        {5 * 1099511627776ull, "5120 GB"},
        {UINT64_MAX, "17179869184 GB"},
    };
    // SCOPED_TRACE adds the byte count to any failure message, so a failing row can be found.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(format_human_size(c.bytes), c.text);
    }
}

// Only the six exact lowercase statuses get their own word. "Done" with a capital letter and the
// empty string both fall back to the error word. A result with no sizes, output path or message
// prints just the word, a tab, the file name and a newline.
TEST(BatchProgress, LineStartsWithTheWordOfItsStatus) {
    struct Case {
        const char* status;
        const char* word;
    };
    const Case cases[] = {
        {"done", "完成"},       {"size-missed", "未达目标"}, {"skipped", "已跳过"}, {"original", "保留原图"},
        {"cancelled", "已取消"}, {"error", "失败"},           {"Done", "失败"},     {"", "失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FileResult r;
        r.status = c.status;
        r.path = "a.jpg";
        EXPECT_EQ(progress_line(r), std::string(c.word) + "\ta.jpg\n");
    }
}

// 1572864 bytes is 1.50 MB and 524288 bytes is 512 KB. The saving is (1572864 - 524288) / 1572864,
// about 66.7%, which rounds to 67. Only the final name of the input path is shown, but the output
// path is printed whole.
TEST(BatchProgress, LineOfAWrittenFile) {
    FileResult r;
    r.status = "done";
    r.path = "in/photo.jpg";
    r.inputSize = 1572864;
    r.outputSize = 524288;
    r.outputPath = "out/photo_min.webp";
    EXPECT_EQ(progress_line(r),
              "完成\tphoto.jpg\t1.50 MB \xE2\x86\x92 512 KB  节省 67%\tout/photo_min.webp\n");
}

// A default FileResult has an empty status, so it is shown with the error word, and its message
// follows the file name after a tab.
TEST(BatchProgress, ErrorLineAndOptionalPieces) {
    FileResult r;
    r.path = "dir/broken.png";
    r.message = "图片已损坏或格式不完整";
    EXPECT_EQ(progress_line(r), "失败\tbroken.png\t图片已损坏或格式不完整\n");

    // One size missing: no sizes piece, straight to the output path and the message.
    FileResult kept;
    // The sizes piece needs both sizes to be nonzero. Zeroing either one below drops the piece,
    // and the output path follows the name directly.
    kept.status = "original";
    kept.path = "a.jpg";
    kept.inputSize = 500;
    kept.outputPath = "./a_min.jpg";
    kept.message = "msg";
    EXPECT_EQ(progress_line(kept), "保留原图\ta.jpg\t./a_min.jpg\tmsg\n");
    kept.inputSize = 0;
    kept.outputSize = 500;
    EXPECT_EQ(progress_line(kept), "保留原图\ta.jpg\t./a_min.jpg\tmsg\n");

    // A path without a final name is shown whole.
    FileResult odd;
    // "x/.." has an empty final name, so the whole path is printed instead.
    odd.path = "x/..";
    EXPECT_EQ(progress_line(odd), "失败\tx/..\n");
}

// The change is (input - output) / input * 100, rounded half away from zero. 995 of 1000 is a 0.5%
// saving, shown as 1. 1005 is a 0.5% increase, also shown as 1. 1004 gives 0.4, shown as 0. 8 to 9
// is 12.5%, shown as 13. Equal sizes count as a saving of 0.
TEST(BatchProgress, PercentagesRoundHalfAwayFromZero) {
    struct Case {
        std::uint64_t input, output;
        const char* change;
    };
    const Case cases[] = {
        {1000, 995, "节省 1%"}, {1000, 1005, "增大 1%"}, {1000, 1004, "节省 0%"}, {8, 9, "增大 13%"},
        {1000, 1000, "节省 0%"}, {1000, 1, "节省 100%"}, {1, 3, "增大 200%"},
        {1, UINT64_MAX, "增大 9223372036854775808%"},  // saturated at the i64 limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + " -> " + std::to_string(c.output));
        const std::string line = progress_line(sized(c.input, c.output));
        // sized leaves the output path empty, so the change is the last piece of the line: two
        // blanks before it and a newline after.
        EXPECT_NE(line.find(std::string("  ") + c.change + "\n"), std::string::npos) << line;
    }
}

// With concurrency 0 the count is the number of processors held between 2 and 8, with an unknown
// count (0) taken as 4, and never more than the number of tasks. So 20 tasks on 16 processors get
// 8 workers, and 5 tasks get 5. A nonzero setting is used as given, for example 12, but it is
// still limited by the task count. The result is at least 1, even with no tasks.
TEST(BatchWorkers, CountFromSettingTasksAndProcessors) {
    struct Case {
        std::uint32_t concurrency;
        std::size_t tasks;
        unsigned processors;
        unsigned workers;
    };
    const Case cases[] = {
        {0, 5, 16, 5}, {0, 20, 16, 8}, {0, 20, 1, 2}, {0, 20, 0, 4}, {0, 20, 6, 6},
        {12, 20, 16, 12}, {12, 3, 16, 3}, {0, 0, 16, 1}, {16, 0, 0, 1}, {1, 100, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.concurrency << " " << c.tasks << " " << c.processors);
        EXPECT_EQ(batch_worker_count(c.concurrency, c.tasks, c.processors), c.workers);
    }
}

// The share is processors divided by workers, rounded down and at least 1. For example, 8
// processors over 3 workers gives 2. With 0 processors, 4 is used instead, so 0 and 8 give 4/8,
// which rounds down to 0 and is raised to 1. With 0 workers, every processor goes to the share.
TEST(BatchWorkers, EachWorkerGetsItsShareOfTheProcessors) {
    struct Case {
        unsigned processors, workers, share;
    };
    // A busy batch gives 1 thread each; a lone file all of them; an unknown count counts as 4.
    const Case cases[] = {{8, 8, 1}, {8, 1, 8}, {8, 3, 2}, {8, 16, 1}, {16, 8, 2}, {1, 2, 1}, {0, 1, 4}, {0, 8, 1}, {8, 0, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.processors << " processors, " << c.workers << " workers");
        EXPECT_EQ(batch_thread_share(c.processors, c.workers), c.share);
    }
}

// When the flag is already set, no file is opened and nothing is printed, even without json. Each
// distinct id gets one result, in task order. That result copies the id, path, declared size and
// dimensions from its task and leaves every output field zero or empty. The output directory is
// never created.
TEST(BatchRun, CancelledBeforeTheStartProcessesNothing) {
    TempDir dir;
    // Real files, so that processing them would leave traces in the output directory.
    std::vector<BatchTask> tasks;
    for (int i = 0; i < 5; ++i) {
        const fs::path file = dir / ("in" + std::to_string(i) + ".jpg");
        test_support::write_file(file, std::string("not really a jpeg"));
        tasks.push_back(missing_task(file, "77-" + std::to_string(i)));
    }
    tasks.push_back(tasks[1]);  // a repeated id gets one cancelled result
    Settings settings;
    settings.output.dir = (dir / "out").string();
    // Set before run_batch starts, so no worker can begin a file before it sees the flag.
    const std::atomic<bool> cancel{true};

    const auto [results, out] = run_printed(dir.path(), tasks, settings, cancel, false);
    EXPECT_EQ(out, "");

    ASSERT_EQ(results.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const FileResult& r = results[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.id, "77-" + std::to_string(i));
        EXPECT_EQ(r.path, tasks[static_cast<std::size_t>(i)].path);
        EXPECT_EQ(r.status, "cancelled");
        EXPECT_EQ(r.message, "已取消");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.inputSize, 1234u);
        EXPECT_EQ(r.sourceWidth, 640u);
        EXPECT_EQ(r.sourceHeight, 480u);
        EXPECT_EQ(r.outputSize, 0u);
        EXPECT_EQ(r.width, 0u);
        EXPECT_EQ(r.quality, 0u);
        EXPECT_EQ(r.durationMs, 0u);
        EXPECT_EQ(r.format, "");
        EXPECT_EQ(r.outputPath, "");
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// An empty task list returns an empty list whatever the cancel flag is, even when the settings are
// an empty JSON object.
TEST(BatchRun, NoTasksGiveNoResults) {
    const std::atomic<bool> cancel{false};
    EXPECT_TRUE(run_batch({}, serialize_settings(Settings{}), cancel, false).empty());
    const std::atomic<bool> cancelled{true};
    EXPECT_TRUE(run_batch({}, nlohmann::json::object(), cancelled, true).empty());
}

// Six missing files on three workers: each result is an error carrying the configured quality, and
// each prints one line. The ids are sorted before comparing so the check does not depend on which
// worker finishes first. The second run, with json set, returns the same six results but prints
// nothing.
TEST(BatchRun, OneLinePerFileUnlessJson) {
    TempDir dir;
    std::vector<BatchTask> tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back(missing_task(dir / ("gone" + std::to_string(i) + ".png"), "1-" + std::to_string(i)));
    const std::atomic<bool> cancel{false};
    Settings settings;
    settings.concurrency = 3;

    const auto [results, out] = run_printed(dir.path(), tasks, settings, cancel, false);
    ASSERT_EQ(results.size(), 6u);
    std::vector<std::string> ids;
    for (const FileResult& r : results) {
        EXPECT_EQ(r.status, "error");
        EXPECT_EQ(r.message, "文件不存在或已被移动");
        EXPECT_EQ(r.quality, settings.quality);
        ids.push_back(r.id);
        const std::string line = "失败\t" + fs::path(r.path).filename().string() + "\t文件不存在或已被移动\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"1-0", "1-1", "1-2", "1-3", "1-4", "1-5"}));
    // Exactly six newlines: one line per file and nothing else on standard output.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);

    const auto quiet = run_printed(dir.path(), tasks, settings, cancel, true);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.results.size(), 6u);
}

// Standard output is a pipe whose read end is already closed, so every write to it fails. Ignoring
// SIGPIPE keeps those writes from killing the test process. The batch must still return a result
// for each of the four tasks.
TEST(BatchRun, ClosedStandardOutputDoesNotStopTheBatch) {
    TempDir dir;
    std::vector<BatchTask> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(missing_task(dir / ("gone" + std::to_string(i) + ".jpg"), "2-" + std::to_string(i)));
    const std::atomic<bool> cancel{false};

    auto* previous = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    const std::vector<FileResult> results = run_batch(tasks, serialize_settings(Settings{}), cancel, false);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Puts back whatever SIGPIPE handler was installed before, so later tests see the usual
    // behaviour.
    std::signal(SIGPIPE, previous);

    EXPECT_EQ(results.size(), 4u);
}

// Eight inputs are all named a.jpg in different folders, and flattening sends them into one output
// directory with four workers at once. Each one must still get its own output name. Checks: every
// result is done, the sorted output paths have no adjacent duplicates, eight files exist, and each
// result's own progress line appears in what was printed.
TEST(BatchRun, WorkersNeverShareAnOutputName) {
    TempDir dir;
    const Bytes jpeg = test_support::encoded_file(test_support::solid_image(16, 8, 200, 200, 200, 255), "jpeg", 80);
    ASSERT_FALSE(jpeg.empty());
    std::vector<BatchTask> tasks;
    for (int i = 0; i < 8; ++i) {
        const fs::path sub = dir / ("d" + std::to_string(i));
        fs::create_directory(sub);
        test_support::write_file(sub / "a.jpg", jpeg);
        BatchTask task = missing_task(sub / "a.jpg", "5-" + std::to_string(i));
        task.input_size = jpeg.size();
        tasks.push_back(task);
    }
    Settings settings;
    settings.outputFormat = "webp";
    settings.output.dir = (dir / "out").string();
    settings.output.keepStructure = false;
    settings.concurrency = 4;
    const std::atomic<bool> cancel{false};

    const auto [results, out] = run_printed(dir.path(), tasks, settings, cancel, false);
    ASSERT_EQ(results.size(), 8u);
    std::vector<std::string> outputs;
    for (const FileResult& r : results) {
        EXPECT_EQ(r.status, "done") << r.message;
        outputs.push_back(r.outputPath);
        EXPECT_NE(out.find(progress_line(r)), std::string::npos);
    }
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(std::unique(outputs.begin(), outputs.end()), outputs.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator{}), 8);
}

// Files whose probed size asks for more memory than the whole budget run one at a time: every one
// of them still gets its result, and the batch ends.
TEST(BatchRun, FilesLargerThanTheWholeMemoryBudgetAllGetTheirResults) {
    // The million-by-million dimensions are only the declared probe size; the encoded image is 16
    // by 8, so each file still encodes. The missing file, gone.jpg, must end as an error, and the
    // other six must each leave one PNG. json is set so nothing is printed during the run.
    TempDir dir;
    const Bytes jpeg = test_support::encoded_file(test_support::gradient_image(16, 8), "jpeg", 80);
    std::vector<BatchTask> tasks;
    for (int i = 0; i < 6; ++i) {
        const fs::path file = dir / ("p" + std::to_string(i) + ".jpg");
        test_support::write_file(file, jpeg);
        BatchTask task = missing_task(file, "6-" + std::to_string(i));
        task.input_size = jpeg.size();
        task.source_width = 1000000;  // far more than any machine's memory
        task.source_height = 1000000;
        tasks.push_back(task);
    }
    tasks.push_back(missing_task(dir / "gone.jpg", "6-6"));  // a small one among them
    Settings settings;
    settings.outputFormat = "png";
    settings.output.dir = (dir / "out").string();
    settings.concurrency = 4;
    const std::atomic<bool> cancel{false};

    const std::vector<FileResult> results = run_batch(tasks, serialize_settings(settings), cancel, true);
    ASSERT_EQ(results.size(), tasks.size());
    std::vector<std::string> ids;
    for (const FileResult& r : results) {
        ids.push_back(r.id);
        EXPECT_EQ(r.status, r.id == "6-6" ? "error" : "done") << r.id << " " << r.message;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"6-0", "6-1", "6-2", "6-3", "6-4", "6-5", "6-6"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator{}), 6);
}

// The inspection's workers may each have started an SVG renderer; the batch keeps no more of them
// than it has workers.
TEST(BatchRun, KeepsNoMoreSvgRenderersThanItHasWorkers) {
    // The tasks come from inspect_inputs over 32 tiny SVG files, copied field by field from each
    // record, and the batch runs with one worker. Afterwards exactly one child process with the
    // renderer's name must remain under this test process.
    TempDir dir;
    for (int i = 0; i < 32; ++i)
        test_support::write_file(dir / ("i" + std::to_string(i) + ".svg"),
                                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"4\"/>");
    std::vector<BatchTask> tasks;
    for (JobRecord& record : inspect_inputs({dir.path().string()}, true)) {
        ASSERT_TRUE(record.ok) << record.message;
        tasks.push_back(BatchTask{.id = record.id, .path = record.path, .root = record.root, .input_size = record.size,
                                  .source_width = record.width, .source_height = record.height, .file = record.file,
                                  .root_dir = record.root_dir});
    }
    Settings settings;
    settings.outputFormat = "png";
    settings.output.dir = (dir / "out").string();
    settings.concurrency = 1;
    const std::atomic<bool> cancel{false};

    const std::vector<FileResult> results = run_batch(tasks, serialize_settings(settings), cancel, true);
    ASSERT_EQ(results.size(), 32u);
    for (const FileResult& r : results) EXPECT_EQ(r.status, "done") << r.path << " " << r.message;
    EXPECT_EQ(test_support::children_named(::getpid(), SVG_RENDERER_NAME).size(), 1u);
}
