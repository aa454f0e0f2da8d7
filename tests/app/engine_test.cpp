/*
 * Exercises process_one and estimated_peak_memory from the engine end to end: each test writes
 * real input files into a TempDir, builds a BatchTask and Settings through the helpers below, and
 * checks every FileResult field it cares about along with what is left on disk. process wraps
 * process_one with a fresh ReservedPaths per call, so tests that need names to stay reserved
 * across files call process_one with a shared one. Output goes to a custom directory, and many
 * tests assert that a failure creates no output directory at all. The memory tests build tasks
 * with no file behind them, since the estimate only reads the task's size fields and the file
 * name.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <random>
#include <vector>

#include <sys/stat.h>
#include <webp/decode.h>

#include "app/engine.h"
#include "app/naming.h"
#include "app/records.h"
#include "app/settings.h"
#include "image/encode.h"
#include "image/load.h"
#include "image/messages.h"
#include "support.h"

namespace fs = std::filesystem;
using test_support::encoded_file;
using test_support::names_in;
using test_support::noise_image;
using test_support::solid_image;
using test_support::TempDir;

namespace {

// The format a written file's first bytes show.
std::string sniffed_format(const std::string& bytes) {
    // Each check compares leading signature bytes. The RIFF container counts as WebP only with its
    // form tag at offset 8, TIFF accepts either byte-order marker, and AVIF is recognised by the
    // ftyp box brand at offset 4. Anything unmatched yields "?", which equals no expected format,
    // so an unrecognised output fails the comparison that uses this helper.
    if (bytes.starts_with("\xFF\xD8\xFF")) return "jpeg";
    if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return "png";
    if (bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
    // The four-byte length is needed because these markers contain a NUL byte; built from a plain
    // literal, the string would stop at the NUL and match far too much.
    if (bytes.starts_with(std::string("II*\0", 4)) || bytes.starts_with(std::string("MM\0*", 4))) return "tiff";
    if (bytes.substr(4, 8) == "ftypavif") return "avif";
    return "?";
}

// Every 8x8 tile one random colour.
Rgba8Image tile_noise_image(std::uint32_t w, std::uint32_t h) {
    // Four bytes per pixel in RGBA order. The size_t widening keeps w * h * 4 from wrapping in 32
    // bits for large images.
    Rgba8Image image{w, h, Bytes(std::size_t{w} * h * 4)};
    // A fixed seed makes the image identical on every run, so the size the target-mode test
    // measures does not vary between runs.
    std::mt19937 rng(11);
    // Both sides round up to whole tiles, so a partial tile at the right or bottom edge still gets
    // its own colour: a width of 1024 gives 128 tile columns, and a width of 10 gives 2.
    std::vector<std::uint32_t> tiles(std::size_t{(w + 7) / 8} * ((h + 7) / 8));
    for (std::uint32_t& t : tiles) t = rng();
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // Tiles are stored row-major: tile row y / 8 times the tiles per row, plus tile column
            // x / 8. Pixel (9, 17) in a 1024-wide image reads tile 2 * 128 + 1 = 257.
            const std::uint32_t t = tiles[std::size_t{y / 8} * ((w + 7) / 8) + x / 8];
            std::uint8_t* p = &image.pixels[(std::size_t{y} * w + x) * 4];
            // The low three bytes of the tile's random word become red, green and blue, and alpha
            // stays opaque, so only colour varies between tiles.
            p[0] = static_cast<std::uint8_t>(t);
            p[1] = static_cast<std::uint8_t>(t >> 8);
            p[2] = static_cast<std::uint8_t>(t >> 16);
            p[3] = 255;
        }
    }
    return image;
}

// The task carries a fixed id, with the file's parent directory as its root. The error_code
// overload of file_size does not throw for a missing file; it returns the all-ones value. A task
// can therefore be built for a file that does not exist. w and h are the source size as the task
// reports it, and tests pass values that differ from the real image to see which size the result
// reports.
BatchTask task_for(const fs::path& file, std::uint32_t w = 0, std::uint32_t h = 0) {
    BatchTask task;
    task.id = "100-0";
    task.path = file.string();
    task.root = file.parent_path().string();
    task.file = file;
    task.root_dir = file.parent_path();
    std::error_code ec;
    task.input_size = fs::file_size(file, ec);
    task.source_width = w;
    task.source_height = h;
    return task;
}

// Only the output mode and directory are set, so every other setting keeps its default unless a
// test changes it.
Settings output_to(const fs::path& dir) {
    Settings settings;
    settings.output.mode = "custom";
    settings.output.dir = dir.string();
    return settings;
}

// A fresh ReservedPaths per call means names reserved by an earlier call never carry over;
// collisions come only from files already on disk.
FileResult process(const BatchTask& task, const Settings& settings, std::uint64_t index = 1) {
    ReservedPaths reserved;
    return process_one(task, settings, index, reserved);
}

// The suffix an I/O error message must contain, e.g. "(os error 17)" for 17.
std::string os_error(int number) { return "(os error " + std::to_string(number) + ")"; }

// A 6 x 4 GIF of `frames` frames, each a flat colour of a two-entry palette, the first red.
Bytes gif_frames(int frames) { return test_support::flat_frames_gif(6, 4, {{200, 10, 10}, {10, 10, 200}}, frames); }

}  // namespace

// Every input holds the same 24 x 16 gradient in a different container, so each case differs only
// in the source format and the format setting.
TEST(EngineFormat, OutputFormatFollowsTheLoadedImageOrTheSetting) {
    TempDir dir;
    const Rgba8Image picture = test_support::gradient_image(24, 16);
    test_support::write_file(dir / "a.jpg", encoded_file(picture, "jpeg", 90));
    test_support::write_file(dir / "b.png", encoded_file(picture, "png", 90, true));
    test_support::write_file(dir / "c.webp", encoded_file(picture, "webp", 90));
    test_support::write_file(dir / "d.tif", encoded_file(picture, "tiff", 90, true));
    test_support::write_file(dir / "e.gif", gif_frames(1));
    test_support::write_file(dir / "f.bmp", test_support::bmp_file(picture));
    test_support::write_file(dir / "g.svg", std::string("<svg xmlns='http://www.w3.org/2000/svg' width='20' "
                                                         "height='10'><rect width='10' height='10' fill='red'/></svg>"));
    struct Case {
        const char* input;
        const char* setting;
        const char* chosen;
        const char* extension;
    };
    const Case cases[] = {
        // "auto" keeps what can be written, and turns the rest into PNG (GIF, SVG) or JPEG (BMP).
        {"a.jpg", "auto", "jpeg", ".jpg"}, {"b.png", "auto", "png", ".png"},   {"c.webp", "auto", "webp", ".webp"},
        {"d.tif", "auto", "tiff", ".tiff"}, {"e.gif", "auto", "png", ".png"},  {"f.bmp", "auto", "jpeg", ".jpg"},
        {"g.svg", "auto", "png", ".png"},
        // Any other setting is taken as it is.
        {"b.png", "webp", "webp", ".webp"}, {"a.jpg", "tiff", "tiff", ".tiff"}, {"e.gif", "jpeg", "jpeg", ".jpg"},
        {"f.bmp", "avif", "avif", ".avif"}, {"g.svg", "png", "png", ".png"},    {"c.webp", "jpeg", "jpeg", ".jpg"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.setting);
        // Each round writes to its own directory (out0, out1, ...), so no earlier output occupies
        // the name and the expected extension is never altered by conflict handling.
        Settings settings = output_to(dir / ("out" + std::to_string(round++)));
        settings.outputFormat = c.setting;
        // With the keep-input rule off, every case writes a fresh encoding in the chosen format
        // instead of possibly keeping the input bytes.
        settings.onlyIfSmaller = false;
        const FileResult r = process(task_for(dir / c.input), settings);
        ASSERT_EQ(r.status, "done") << r.message;
        EXPECT_EQ(r.format, c.chosen);
        EXPECT_EQ(fs::path(r.outputPath).extension(), c.extension);
        // Sniffing the written bytes checks that the content really is the reported format, not
        // just that the extension matches.
        EXPECT_EQ(sniffed_format(test_support::read_file(r.outputPath)), c.chosen);
    }
}

TEST(EngineFormat, TargetModeBudgetIsTargetKbTimes1024AtLeast1024) {
    TempDir dir;
    test_support::write_file(dir / "picture.png", encoded_file(test_support::gradient_image(160, 120), "png", 90, true));
    const auto loaded = load_image(dir / "picture.png");
    ASSERT_TRUE(loaded.has_value()) << user_message(loaded.error());
    struct Case {
        std::uint32_t target_kb;
        std::uint64_t budget;
    };
    // The budget is targetKb times 1024 with a floor of 1024: 0 and 1 both give 1024, 5 gives
    // 5120, and 200000 gives 204800000 without overflow.
    const Case cases[] = {{0, 1024}, {1, 1024}, {5, 5120}, {9, 9216}, {200, 204800}, {200000, 204800000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target_kb);
        Settings settings = output_to(dir / ("out" + std::to_string(c.target_kb)));
        settings.outputFormat = "jpeg";
        settings.qualityMode = "target";
        settings.targetKb = c.target_kb;
        const FileResult r = process(task_for(dir / "picture.png"), settings);
        ASSERT_TRUE(r.ok) << r.message;
        // The engine's file must equal byte for byte what a direct encode_output call produces for
        // this budget. This pins the budget arithmetic and shows that nothing is added around the
        // encoder's bytes.
        const auto expected = encode_output(loaded->image, EncodeRequest{"jpeg", 78, false, c.budget, 1});
        ASSERT_TRUE(expected.has_value()) << user_message(expected.error());
        // A search whose best result still exceeds the budget reports "size-missed", yet r.ok is
        // asserted above in both cases, so a missed target is not a failure.
        EXPECT_EQ(r.status, expected->target_met ? "done" : "size-missed");
        EXPECT_EQ(r.quality, expected->quality);
        EXPECT_EQ(r.outputSize, expected->bytes.size());
        EXPECT_EQ(test_support::read_file(r.outputPath), std::string(expected->bytes.begin(), expected->bytes.end()));
        // Only a met target promises a file within the budget; a missed one is larger by
        // definition.
        if (expected->target_met) {
            EXPECT_LE(r.outputSize, c.budget);
        }
    }
}

TEST(EngineProcess, FailuresBeforeEncoding) {
    TempDir dir;
    Settings settings = output_to(dir / "out");
    // An unusual quality shows that the result echoes the setting's quality even when nothing was
    // encoded.
    settings.quality = 61;

    // The file vanished after inspection.
    const FileResult gone = process(task_for(dir / "gone.jpg", 7, 9), settings);
    EXPECT_EQ(gone.status, "error");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.message, "文件不存在或已被移动");
    EXPECT_EQ(gone.id, "100-0");
    // The input size is 0 here, not the all-ones value task_for stored for the missing file, so
    // the result's input size does not come from the task's field. The 7 x 9 source size passes
    // through unchanged because nothing was loaded.
    EXPECT_EQ(gone.inputSize, 0u);
    EXPECT_EQ(gone.format, "");
    EXPECT_EQ(gone.quality, 61u);
    EXPECT_EQ(gone.sourceWidth, 7u);
    EXPECT_EQ(gone.sourceHeight, 9u);

    // A damaged file: the loader's message, the file size, no format.
    test_support::write_file(dir / "broken.jpg", std::string("\xFF\xD8 this is not a JPEG stream"));
    const FileResult broken = process(task_for(dir / "broken.jpg", 7, 9), settings);
    EXPECT_EQ(broken.status, "error");
    // The message is exactly what user_message makes of the loader's own error for this file, so
    // the engine passes the loader's failure through unchanged.
    EXPECT_EQ(broken.message, user_message(load_image(dir / "broken.jpg").error()));
    EXPECT_EQ(broken.inputSize, fs::file_size(dir / "broken.jpg"));
    EXPECT_EQ(broken.format, "");
    EXPECT_EQ(broken.sourceWidth, 7u);
    // Failing before encoding must not even create the output directory.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// An input swapped for something that is not a regular file neither blocks the worker nor is read
// without end: it fails at once.
TEST(EngineProcess, InputThatIsNoRegularFileFailsAtOnce) {
    TempDir dir;
    // Opening a FIFO for reading blocks until a writer appears, so this case finishing at all
    // shows that the file type is checked before any read.
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);  // no writer will ever come
    // /dev/zero yields bytes without end, so reading it whole would never finish; through the
    // link, the name is still not a regular file.
    fs::create_symlink("/dev/zero", dir / "zero.png");          // never ends
    for (const char* name : {"pipe.jpg", "zero.png"}) {
        SCOPED_TRACE(name);
        BatchTask task = task_for(dir / name, 64, 48);
        // file_size fails on these names and leaves the all-ones value, so the field is reset to
        // zero and the test does not rely on that value.
        task.input_size = 0;
        const FileResult r = process(task, output_to(dir / "out"));
        EXPECT_EQ(r.status, "error");
        EXPECT_FALSE(r.ok);
        // The detail after the processing-failed prefix names the reason, and the result has no
        // output path.
        EXPECT_EQ(r.message, std::string(MSG_PROCESSING_FAILED_DETAIL_PREFIX) + "not a regular file");
        EXPECT_EQ(r.outputPath, "");
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(EngineProcess, EncoderFailureKeepsTheChoice) {
    TempDir dir;
    // WebP cannot hold a side above 16383.
    test_support::write_file(dir / "wide.png", encoded_file(solid_image(16384, 10, 9, 9, 9, 255), "png", 90, true));
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "webp";
    // The task claims a 1 x 1 source, but the result reports 16384 x 10, so once the image is
    // loaded its real size replaces the task's.
    const FileResult r = process(task_for(dir / "wide.png", 1, 1), settings);
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.message.empty());
    EXPECT_EQ(r.format, "webp");
    EXPECT_EQ(r.inputSize, fs::file_size(dir / "wide.png"));
    EXPECT_EQ(r.sourceWidth, 16384u);
    EXPECT_EQ(r.sourceHeight, 10u);
    // Width and output size stay zero because the encoder produced nothing, while the format keeps
    // the webp choice made before encoding.
    EXPECT_EQ(r.width, 0u);
    EXPECT_EQ(r.outputSize, 0u);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(EngineProcess, ResizeThatCannotBeHeldFailsTheFile) {
    TempDir dir;
    test_support::write_file(dir / "tall.png", encoded_file(solid_image(1, 16000, 1, 2, 3, 255), "png", 90, true));
    Settings settings = output_to(dir / "out");
    settings.resize.enabled = true;
    settings.resize.mode = "width";
    settings.resize.width = 20000;  // asks for 20000 x 320000000
    settings.resize.lockAspect = true;
    settings.resize.noUpscale = false;
    const FileResult r = process(task_for(dir / "tall.png"), settings);
    EXPECT_EQ(r.status, "error");
    // Under the default format setting the chosen format is png, and it is kept in the result even
    // though the resize target is refused before anything is written.
    EXPECT_EQ(r.message, MSG_IMAGE_TOO_LARGE);
    EXPECT_EQ(r.format, "png");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(EngineProcess, WrittenFile) {
    TempDir dir;
    const Bytes jpeg = encoded_file(noise_image(64, 48), "jpeg", 95);
    test_support::write_file(dir / "a.jpg", jpeg);
    // Neither out nor out/deep exists yet, so the engine must create the whole missing chain of
    // directories.
    Settings settings = output_to(dir / "out" / "deep");
    settings.outputFormat = "webp";
    settings.quality = 70;
    const FileResult r = process(task_for(dir / "a.jpg"), settings);
    EXPECT_EQ(r.status, "done");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "");
    // The default naming appends "_min" to the input's stem and takes the extension of the output
    // format.
    EXPECT_EQ(r.outputPath, (dir / "out" / "deep" / "a_min.webp").string());
    EXPECT_EQ(r.inputSize, jpeg.size());
    ASSERT_TRUE(fs::exists(r.outputPath));
    EXPECT_EQ(r.outputSize, fs::file_size(r.outputPath));
    EXPECT_EQ(r.width, 64u);
    EXPECT_EQ(r.height, 48u);
    EXPECT_EQ(r.sourceWidth, 64u);
    EXPECT_EQ(r.quality, 70u);
    EXPECT_EQ(r.format, "webp");
    EXPECT_EQ(test_support::read_file(r.outputPath).substr(8, 4), "WEBP");
    // The published file's mode must be 0666 less the process umask; with umask 022, for example,
    // that is 0644.
    EXPECT_EQ(fs::status(r.outputPath).permissions(), static_cast<fs::perms>(0666 & ~test_support::current_umask()));
    EXPECT_EQ(names_in(dir / "out" / "deep"), std::vector<std::string>{"a_min.webp"});  // no temporary left
}

TEST(EngineProcess, KeepInputRule) {
    TempDir dir;
    // A coarse JPEG: re-encoding it at quality 100 is larger.
    const Bytes small = encoded_file(noise_image(40, 30), "jpeg", 10);
    test_support::write_file(dir / "a.jpg", small);
    // One task is shared by all cases; only the settings and the output directory change.
    const BatchTask task = task_for(dir / "a.jpg");

    struct Case {
        const char* label;
        bool only_if_smaller;
        bool resize;
        const char* status;
    };
    const Case cases[] = {
        {"kept", true, false, "original"},
        {"resized", true, true, "done"},
        {"allowed larger", false, false, "done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Settings settings = output_to(dir / c.label);
        settings.quality = 100;
        settings.onlyIfSmaller = c.only_if_smaller;
        if (c.resize) {
            settings.resize.enabled = true;
            settings.resize.mode = "percent";
            settings.resize.percent = 90;
        }
        const FileResult r = process(task, settings);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.format, "jpeg");
        EXPECT_EQ(r.outputPath, (dir / c.label / "a_min.jpg").string());
        ASSERT_TRUE(fs::exists(r.outputPath));
        // A kept input is a byte copy of the input under the normal output name. It reports the
        // input's size and stored dimensions and still echoes the quality setting, 100.
        if (std::string(c.status) == "original") {
            EXPECT_EQ(r.message, MSG_INPUT_KEPT);
            EXPECT_EQ(r.outputSize, small.size());
            EXPECT_EQ(r.width, 40u);
            EXPECT_EQ(r.height, 30u);
            EXPECT_EQ(r.quality, 100u);
            EXPECT_EQ(test_support::read_file(r.outputPath), std::string(small.begin(), small.end()));
        } else {
            EXPECT_EQ(r.message, "");
            // A re-encode at quality 100 differs in size from the coarse input. Resizing by 90
            // percent turns 40 into 36, and a resized result is written even under
            // only-if-smaller.
            EXPECT_NE(r.outputSize, small.size());
            EXPECT_EQ(r.outputSize, fs::file_size(r.outputPath));
            EXPECT_EQ(r.width, c.resize ? 36u : 40u);
        }
        // Each case leaves exactly one file in its directory: no temporary and no second name.
        EXPECT_EQ(names_in(dir / c.label), std::vector<std::string>{"a_min.jpg"});
    }
}

TEST(EngineProcess, SkipPolicyOutcomes) {
    TempDir dir;
    const Bytes small = encoded_file(noise_image(40, 30), "jpeg", 10);
    test_support::write_file(dir / "a.jpg", small);
    fs::create_directory(dir / "out");
    // Both names the engine could use are taken in advance by placeholder files that must survive
    // the skip policy.
    test_support::write_file(dir / "out" / "a_min.jpg", std::string("taken"));
    test_support::write_file(dir / "out" / "a_min.webp", std::string("taken"));
    const BatchTask task = task_for(dir / "a.jpg");
    Settings settings = output_to(dir / "out");
    settings.output.conflict = "skip";
    settings.quality = 100;

    // The keep-input rule holds and the naming gives nothing: the input itself is the output.
    const FileResult kept = process(task, settings);
    // With the keep-input rule in force and the jpg name taken, the result points at the input
    // file itself rather than a copy, and the placeholder is left untouched.
    EXPECT_EQ(kept.status, "original");
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(kept.outputPath, task.path);
    EXPECT_EQ(kept.outputSize, small.size());
    EXPECT_EQ(test_support::read_file(dir / "out" / "a_min.jpg"), "taken");

    settings.outputFormat = "webp";
    // With webp output the taken name cannot be replaced, so the file is skipped. It still counts
    // as ok, keeps the chosen format, and reports the loaded 40-pixel width even though the task
    // carried none.
    const FileResult skipped = process(task, settings);
    EXPECT_EQ(skipped.status, "skipped");
    EXPECT_TRUE(skipped.ok);
    EXPECT_EQ(skipped.message, MSG_SKIPPED_EXISTING);
    EXPECT_EQ(skipped.outputPath, "");
    EXPECT_EQ(skipped.outputSize, 0u);
    EXPECT_EQ(skipped.width, 0u);
    EXPECT_EQ(skipped.format, "webp");
    EXPECT_EQ(skipped.inputSize, small.size());
    EXPECT_EQ(skipped.sourceWidth, 40u);
    EXPECT_EQ(test_support::read_file(dir / "out" / "a_min.webp"), "taken");
    // Nothing was added beside the two placeholders.
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"a_min.jpg", "a_min.webp"}));
}

TEST(EngineProcess, OutputDirectoryBlockedByAFile) {
    TempDir dir;
    const Bytes small = encoded_file(noise_image(40, 30), "jpeg", 10);
    test_support::write_file(dir / "a.jpg", small);
    test_support::write_file(dir / "blocker", std::string("a file"));
    const BatchTask task = task_for(dir / "a.jpg");

    struct Case {
        fs::path out;
        const char* format;
        int error_number;
    };
    const Case cases[] = {
        {dir / "blocker", "webp", EEXIST},         // the directory's own name is taken
        {dir / "blocker" / "sub", "webp", ENOTDIR}, // an ancestor's name is taken
        {dir / "blocker", "jpeg", EEXIST},         // the kept input cannot be copied either
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out.string() + " " + c.format);
        Settings settings = output_to(c.out);
        settings.outputFormat = c.format;
        settings.quality = 100;
        // A fresh ReservedPaths per case lets the check below count exactly the one name this call
        // reserved.
        ReservedPaths reserved;
        const FileResult r = process_one(task, settings, 1, reserved);
        EXPECT_EQ(r.status, "error");
        EXPECT_FALSE(r.ok);
        // The message is the friendly form of the I/O error text for that errno. It starts with
        // the processing-failed prefix and carries the os error number, e.g. EEXIST when the
        // directory's own name is a file.
        EXPECT_EQ(r.message, friendly_error_message(io_error_text(c.error_number)));
        EXPECT_EQ(r.message.rfind("处理失败：", 0), 0u);
        EXPECT_NE(r.message.find(os_error(c.error_number)), std::string::npos);
        EXPECT_EQ(r.outputPath, "");
        EXPECT_EQ(r.format, c.format);
        EXPECT_EQ(r.inputSize, small.size());
        // The failed write does not release the reserved name.
        EXPECT_EQ(reserved.book.reserved.size(), 1u);  // the name stays reserved
        // For jpeg the kept input is still described by its size and dimensions even though
        // copying it failed; for webp nothing was produced, so those fields stay zero.
        if (std::string(c.format) == "jpeg") {
            EXPECT_EQ(r.outputSize, small.size());
            EXPECT_EQ(r.width, 40u);
            EXPECT_EQ(r.height, 30u);
        } else {
            EXPECT_EQ(r.outputSize, 0u);
            EXPECT_EQ(r.width, 0u);
        }
    }
    // The blocking file is never touched by the failed directory creation.
    EXPECT_EQ(test_support::read_file(dir / "blocker"), "a file");
}

TEST(EngineProcess, TargetModeMetAndMissed) {
    TempDir dir;
    // Noise in whole 8x8 tiles: pixel noise averages out within JPEG blocks, and a trellis
    // quantiser at quality 5 codes it in less than 5 KB; random block means it cannot.
    test_support::write_file(dir / "noise.png", encoded_file(tile_noise_image(1024, 1024), "png", 90, true));
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "jpeg";
    settings.qualityMode = "target";
    settings.lossless = true;  // plays no part in this mode
    settings.targetKb = 5;
    const FileResult missed = process(task_for(dir / "noise.png"), settings);
    ASSERT_EQ(missed.status, "size-missed") << missed.message;
    EXPECT_TRUE(missed.ok);
    // A missed target still writes a file, and it is larger than 5 * 1024 = 5120 bytes.
    EXPECT_GT(missed.outputSize, 5u * 1024);
    // The smallest result's size in KB, rounded half up.
    EXPECT_EQ(missed.message, "未达到目标体积，已取最小结果（约 " + std::to_string((missed.outputSize + 512) / 1024) + " KB）");
    EXPECT_EQ(missed.outputSize, fs::file_size(missed.outputPath));
    // Whatever the search picks lies within quality 5 to 95.
    EXPECT_GE(missed.quality, 5u);
    EXPECT_LE(missed.quality, 95u);

    settings.targetKb = 2000;
    const FileResult met = process(task_for(dir / "noise.png"), settings);
    EXPECT_EQ(met.status, "done");
    EXPECT_EQ(met.message, "");
    EXPECT_LE(met.outputSize, 2000u * 1024);
    EXPECT_GE(met.quality, 5u);
    EXPECT_LE(met.quality, 95u);
    // The first run's file still occupies its name, so the second output is written under another
    // name.
    EXPECT_NE(met.outputPath, missed.outputPath);
}

TEST(EngineProcess, FlattenOnlyForJpegOutput) {
    TempDir dir;
    // Every pixel is black with zero alpha, so any visible output colour comes from flattening
    // alone.
    test_support::write_file(dir / "clear.png", encoded_file(solid_image(16, 16, 0, 0, 0, 0), "png", 90, true));
    const BatchTask task = task_for(dir / "clear.png");

    Settings settings = output_to(dir / "out");
    settings.outputFormat = "jpeg";
    const FileResult jpeg = process(task, settings);
    ASSERT_EQ(jpeg.status, "done") << jpeg.message;
    auto decoded = load_image(jpeg.outputPath);
    ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
    // The JPEG output decodes to nearly white in every byte, alpha included, so the transparent
    // pixels were flattened onto white; 250 leaves room for JPEG loss.
    for (std::size_t i = 0; i < decoded->image.pixels.size(); ++i) EXPECT_GE(decoded->image.pixels[i], 250u) << i;

    settings.outputFormat = "webp";
    const FileResult webp = process(task, settings);
    ASSERT_EQ(webp.status, "done") << webp.message;
    const std::string bytes = test_support::read_file(webp.outputPath);
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features),
              VP8_STATUS_OK);
    // WebP output keeps the alpha channel instead of being flattened.
    EXPECT_TRUE(features.has_alpha);
}

TEST(EngineProcess, ExifOrientationSizes) {
    TempDir dir;
    // Orientation 6 on a 40 x 30 stored image displays as 30 x 40, which is the size the task
    // reports.
    const Bytes jpeg = test_support::jpeg_with_orientation(encoded_file(noise_image(40, 30), "jpeg", 10), 6);
    test_support::write_file(dir / "turned.jpg", jpeg);
    const BatchTask task = task_for(dir / "turned.jpg", 30, 40);

    Settings settings = output_to(dir / "out");
    settings.quality = 100;
    settings.output.template_ = "{name}-{width}x{height}";
    settings.onlyIfSmaller = false;
    settings.keepMetadata = true;
    const FileResult done = process(task, settings);
    ASSERT_EQ(done.status, "done") << done.message;
    // The source fields give the stored 40 x 30, while the written size is 30 x 40, so the
    // rotation was applied to the pixels before writing.
    EXPECT_EQ(done.sourceWidth, 40u);
    EXPECT_EQ(done.sourceHeight, 30u);
    EXPECT_EQ(done.width, 30u);
    EXPECT_EQ(done.height, 40u);
    EXPECT_EQ(fs::path(done.outputPath).filename(), "turned-40x30.jpg");  // the naming gets the stored size
    // With keepMetadata the output still carries an Exif block.
    EXPECT_NE(test_support::read_file(done.outputPath).find(std::string("Exif\0\0", 6)), std::string::npos);

    settings.onlyIfSmaller = true;
    settings.keepMetadata = false;
    // The kept input is copied unrotated, so its reported size is the stored 40 x 30. The name
    // gains " (1)" because the first run's file holds the plain name.
    const FileResult kept = process(task, settings);
    ASSERT_EQ(kept.status, "original") << kept.message;
    EXPECT_EQ(kept.width, 40u);
    EXPECT_EQ(kept.height, 30u);
    EXPECT_EQ(kept.sourceWidth, 40u);
    EXPECT_EQ(fs::path(kept.outputPath).filename(), "turned-40x30 (1).jpg");
}

TEST(EngineProcess, NamingGetsTheBoxResultGetsTheWrittenSize) {
    TempDir dir;
    test_support::write_file(dir / "wide.png", encoded_file(solid_image(1920, 1081, 30, 60, 90, 255), "png", 90, true));
    Settings settings = output_to(dir / "out");
    settings.output.template_ = "{width}x{height}";
    settings.resize.enabled = true;
    settings.resize.mode = "width";
    settings.resize.width = 1006;
    settings.resize.lockAspect = true;
    const FileResult r = process(task_for(dir / "wide.png"), settings);
    ASSERT_EQ(r.status, "done") << r.message;
    // 1006 * 1081 / 1920 is about 566.4, so the box is 1006 x 566 and the file is named from it.
    // The written 1005 equals 566 * 1920 / 1081, about 1005.3, rounded down, so the result reports
    // a width one pixel short of the box.
    EXPECT_EQ(fs::path(r.outputPath).filename(), "1006x566.png");
    EXPECT_EQ(r.width, 1005u);
    EXPECT_EQ(r.height, 566u);
    EXPECT_EQ(r.sourceWidth, 1920u);
    EXPECT_EQ(r.sourceHeight, 1081u);
}

TEST(EngineProcess, RenameExhaustionWritesNothing) {
    TempDir dir;
    test_support::write_file(dir / "a.jpg", encoded_file(noise_image(8, 8), "jpeg", 90));
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "webp";
    ReservedPaths reserved;
    // Keys go through path_key so they match the form the engine looks up, and every numbered
    // variant up to RENAME_MAX_NUMBER is taken as well.
    reserved.book.reserved.insert(path_key(dir / "out" / "a_min.webp"));
    for (unsigned n = 1; n <= RENAME_MAX_NUMBER; ++n)
        reserved.book.reserved.insert(path_key(dir / "out" / ("a_min (" + std::to_string(n) + ").webp")));
    const FileResult r = process_one(task_for(dir / "a.jpg"), settings, 1, reserved);
    EXPECT_EQ(r.status, "error");
    // With every candidate taken the file fails before encoding output, and the output directory
    // is never created.
    EXPECT_EQ(r.message, MSG_NAMES_EXHAUSTED);
    EXPECT_EQ(r.format, "webp");
    EXPECT_EQ(r.inputSize, fs::file_size(dir / "a.jpg"));
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(EngineProcess, OverwriteGivesTwoInputsTwoOutputs) {
    TempDir dir;
    test_support::write_file(dir / "a.jpg", encoded_file(noise_image(8, 8), "jpeg", 90));
    test_support::write_file(dir / "a.png", encoded_file(noise_image(8, 8, 255, 3), "png", 90, true));
    fs::create_directory(dir / "out");
    test_support::write_file(dir / "out" / "a_min.webp", std::string("old"));
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "webp";
    settings.output.conflict = "overwrite";
    ReservedPaths reserved;
    // Both inputs share the stem "a" and therefore the output name, and the shared ReservedPaths
    // carries the first reservation into the second call.
    const FileResult first = process_one(task_for(dir / "a.jpg"), settings, 1, reserved);
    const FileResult second = process_one(task_for(dir / "a.png"), settings, 2, reserved);
    ASSERT_EQ(first.status, "done") << first.message;
    ASSERT_EQ(second.status, "done") << second.message;
    EXPECT_EQ(first.outputPath, (dir / "out" / "a_min.webp").string());  // the old file is replaced
    // Overwrite replaces the stale file on disk, but a name already reserved in this batch still
    // pushes the second file to another path.
    EXPECT_NE(first.outputPath, second.outputPath);
    EXPECT_EQ(fs::file_size(first.outputPath), first.outputSize);
    EXPECT_EQ(fs::file_size(second.outputPath), second.outputSize);
}

TEST(EngineProcess, SymlinkAtTheOutputNameIsReplacedNotWrittenThrough) {
    TempDir dir;
    test_support::write_file(dir / "a.jpg", encoded_file(noise_image(8, 8), "jpeg", 90));
    test_support::write_file(dir / "precious.txt", std::string("keep me"));
    fs::create_directory(dir / "out");
    fs::create_symlink(dir / "precious.txt", dir / "out" / "a_min.webp");
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "webp";
    settings.output.conflict = "overwrite";
    const FileResult r = process(task_for(dir / "a.jpg"), settings);
    ASSERT_EQ(r.status, "done") << r.message;
    EXPECT_EQ(r.outputPath, (dir / "out" / "a_min.webp").string());
    // The link itself is replaced by a regular file holding the output; its target keeps its own
    // content.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(r.outputPath)));
    EXPECT_EQ(fs::file_size(r.outputPath), r.outputSize);
    EXPECT_EQ(test_support::read_file(dir / "precious.txt"), "keep me");
}

// A link that points nowhere still occupies its name: publishing there would replace it.
TEST(EngineProcess, DanglingLinkAtTheOutputNameFollowsThePolicy) {
    struct Case {
        const char* policy;
        const char* status;
        const char* output;  // the file written, empty when none
    };
    const Case cases[] = {
        {"skip", "skipped", ""},
        {"rename", "done", "a_min (1).webp"},
        {"overwrite", "done", "a_min.webp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        // A fresh directory per case, because the rename and overwrite cases change what sits at
        // the link's name.
        TempDir dir;
        test_support::write_file(dir / "a.jpg", encoded_file(noise_image(8, 8), "jpeg", 90));
        fs::create_directory(dir / "out");
        fs::create_symlink(dir / "nowhere", dir / "out" / "a_min.webp");
        Settings settings = output_to(dir / "out");
        settings.outputFormat = "webp";
        settings.output.conflict = c.policy;
        const FileResult r = process(task_for(dir / "a.jpg"), settings);
        EXPECT_EQ(r.status, c.status) << r.message;
        EXPECT_TRUE(r.ok);
        if (*c.output == '\0') {
            EXPECT_EQ(r.message, MSG_SKIPPED_EXISTING);
            EXPECT_EQ(r.outputPath, "");
        } else {
            EXPECT_EQ(r.outputPath, (dir / "out" / c.output).string());
            EXPECT_EQ(fs::file_size(r.outputPath), r.outputSize);
        }
        // Only the overwrite policy replaces the link.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(dir / "out" / "a_min.webp")), std::string(c.policy) != "overwrite");
        // Nothing is ever created at the link's missing target, whichever policy runs.
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
}

TEST(EngineProcess, NameThatIsNotUtf8) {
    TempDir dir;
    // The byte 0xE9 alone is not valid UTF-8, so this name has no exact text form.
    const fs::path file = dir / "caf\xE9.jpg";
    test_support::write_file(file, encoded_file(noise_image(8, 8), "jpeg", 90));
    BatchTask task = task_for(file);
    // The engine must open task.file, the real path, while the result's path and the output name
    // derive from the display text.
    task.path = (dir / "caf\uFFFD.jpg").string();  // the text shown; no such file exists
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "png";
    const FileResult r = process(task, settings);
    ASSERT_EQ(r.status, "done") << r.message;
    EXPECT_EQ(r.path, task.path);
    EXPECT_EQ(r.inputSize, fs::file_size(file));
    EXPECT_EQ(r.outputPath, (dir / "out" / "caf\uFFFD_min.png").string());
    EXPECT_TRUE(fs::exists(r.outputPath));
}


TEST(EngineProcess, GifBecomesPngFromItsFirstFrame) {
    TempDir dir;
    struct Case {
        const char* name;
        int frames;
        std::string_view message;
    };
    // Only a multi-frame GIF gets the first-frame note; a single frame gets no message.
    const Case cases[] = {{"anim.gif", 3, MSG_FIRST_FRAME_ONLY}, {"still.gif", 1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_file(dir / c.name, gif_frames(c.frames));
        const FileResult r = process(task_for(dir / c.name), output_to(dir / "out"));
        EXPECT_EQ(r.status, "done");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.format, "png");
        EXPECT_EQ(fs::path(r.outputPath).extension(), ".png");
        EXPECT_EQ(r.width, 6u);
        EXPECT_EQ(r.height, 4u);
        const auto decoded = load_image(r.outputPath);
        ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
        // The output equals a solid image of the first palette colour, so later frames play no
        // part.
        EXPECT_EQ(decoded->image, solid_image(6, 4, 200, 10, 10, 255));  // the first frame's colour
    }
}

TEST(EngineProcess, EncoderThreadsChangeNoByte) {
    TempDir dir;
    test_support::write_file(dir / "in.png", encoded_file(test_support::gradient_image(96, 64, 200), "png", 90, true));
    for (const char* format : {"png", "webp", "avif", "jpeg"}) {
        SCOPED_TRACE(format);
        // Index 0 holds the single-thread output and index 1 the four-thread output.
        std::string outputs[2];
        for (const unsigned threads : {1u, 4u}) {
            Settings settings = output_to(dir / (std::string(format) + std::to_string(threads)));
            settings.outputFormat = format;
            settings.quality = 60;
            settings.onlyIfSmaller = false;
            ReservedPaths reserved;
            // The fifth argument is the number of threads granted to this file's encoder.
            const FileResult r = process_one(task_for(dir / "in.png"), settings, 1, reserved, threads);
            ASSERT_EQ(r.status, "done") << r.message;
            outputs[threads == 1 ? 0 : 1] = test_support::read_file(r.outputPath);
        }
        EXPECT_FALSE(outputs[0].empty());
        // For every format, four threads must write exactly the bytes one thread writes.
        EXPECT_EQ(outputs[0], outputs[1]);
    }
}

// ---- the memory a file is expected to take ---------------------------------------------------

TEST(EngineMemory, EstimateGrowsWithTheImageAndTheResizeTarget) {
    // Only the name, input size and source dimensions are set; no file exists behind the task.
    const auto estimate = [](std::uint32_t width, std::uint32_t height, const Settings& settings) {
        BatchTask task;
        task.path = "photo.jpg";
        task.file = "photo.jpg";
        task.input_size = 1000;
        task.source_width = width;
        task.source_height = height;
        return estimated_peak_memory(task, settings);
    };
    for (const char* format : {"auto", "jpeg", "png", "webp", "avif", "tiff"}) {
        SCOPED_TRACE(format);
        Settings settings;
        settings.outputFormat = format;
        std::uint64_t previous = 0;
        for (const auto& [width, height] : {std::pair{16u, 16u}, std::pair{640u, 480u}, std::pair{4000u, 3000u},
                                            std::pair{20000u, 20000u}}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height);
            const std::uint64_t bytes = estimate(width, height, settings);
            // The estimate holds at least the decoded RGBA image: 4000 x 3000 gives at least
            // 48,000,000 bytes.
            EXPECT_GE(bytes, 4ull * width * height);  // at least the decoded image
            // The estimate rises strictly with every larger image.
            EXPECT_GT(bytes, previous);
            previous = bytes;
        }

        // A larger target takes more than a smaller one, and an enlargement more than none.
        settings.resize.enabled = true;
        settings.resize.mode = "longest";
        settings.resize.noUpscale = false;
        std::uint64_t smaller_target = 0;
        // With enlargement allowed, the longest side of 1000 x 800 scaled to 8000 gives 8000 x
        // 6400, which needs at least 4 * 8000 * 6400 = 204,800,000 bytes.
        for (const std::uint32_t longest : {100u, 1000u, 8000u}) {
            settings.resize.longest = longest;
            const std::uint64_t bytes = estimate(1000, 800, settings);
            EXPECT_GT(bytes, smaller_target) << longest;
            smaller_target = bytes;
        }
        settings.resize.enabled = false;
        // Without a resize the estimate falls below that of the largest target.
        EXPECT_LT(estimate(1000, 800, settings), smaller_target);
        EXPECT_GE(smaller_target, 4ull * 8000 * 6400);
    }
}

// With threads to spare, a byte-budget search encodes up to three probes at once, and the estimate
// holds all their working memory; with one thread, or at a fixed quality, the threads change nothing.
TEST(EngineMemory, EstimateHoldsTheProbesABudgetSearchRunsAtOnce) {
    BatchTask task;
    task.path = "photo.jpg";
    task.file = "photo.jpg";
    task.input_size = 1000;
    task.source_width = 4000;
    task.source_height = 3000;
    // The decoded image is 4 * 4000 * 3000 = 48,000,000 bytes.
    const double image = 4.0 * 4000 * 3000;
    for (const char* format : {"jpeg", "png", "webp", "avif"}) {
        SCOPED_TRACE(format);
        Settings settings;
        settings.outputFormat = format;
        // At a fixed quality, eight threads must give the same estimate as one.
        EXPECT_EQ(estimated_peak_memory(task, settings, 8), estimated_peak_memory(task, settings, 1));
        settings.qualityMode = "target";
        const std::uint64_t alone = estimated_peak_memory(task, settings, 1);
        const std::uint64_t ahead = estimated_peak_memory(task, settings, 8);
        // In target mode, eight threads must add at least 2 * 48,000,000 = 96,000,000 bytes over
        // one thread.
        EXPECT_GE(static_cast<double>(ahead - alone), 2 * image);  // two more encoders' working memory at least
    }
}

// An SVG is drawn in a renderer process of its own, whose libraries stay resident while it works.
TEST(EngineMemory, EstimateOfAnSvgHoldsItsRenderer) {
    // Both files have the same size and settings and differ only in extension, so the gap comes
    // from the input type.
    const auto estimate = [](const char* name) {
        BatchTask task;
        task.path = name;
        task.file = name;
        task.input_size = 300;
        task.source_width = 16;
        task.source_height = 16;
        Settings settings;
        settings.outputFormat = "png";
        return estimated_peak_memory(task, settings);
    };
    // The SVG estimate must exceed the PNG one by at least 22,000,000 bytes.
    EXPECT_GE(estimate("icon.svg") - estimate("icon.png"), 22u * 1000 * 1000);  // a renderer's measured size
}

// libheif decodes a grid into a canvas of RGB planes (3 bytes a pixel) from tiles that together
// may cover twice the picture, each held at once in its decoded and its RGB planes (3 bytes a
// pixel each for 4:4:4): the estimate of a HEIF input holds that beyond what a PNG input takes.
TEST(EngineMemory, EstimateOfAHeifInputHoldsTheGridTilesDecodedAtOnce) {
    // The same dimensions and output format for every input, so only the input extension differs.
    const auto estimate = [](const char* name) {
        BatchTask task;
        task.path = name;
        task.file = name;
        task.input_size = 1000;
        task.source_width = 4000;
        task.source_height = 3000;
        Settings settings;
        settings.outputFormat = "jpeg";  // the same encoder for both inputs
        return estimated_peak_memory(task, settings);
    };
    const double pixels = 4000.0 * 3000;
    for (const char* name : {"photo.heic", "photo.heif"}) {
        SCOPED_TRACE(name);
        // (3 + 2 * (3 + 3)) * 12,000,000 pixels = 180,000,000 bytes at least beyond the PNG
        // estimate.
        EXPECT_GE(static_cast<double>(estimate(name) - estimate("photo.png")), (3 + 2 * (3 + 3)) * pixels);
    }
}

TEST(EngineProcess, TheFilesShareOfThreadsReachesTheEncoder) {
    TempDir dir;
    test_support::write_file(dir / "in.png", encoded_file(test_support::textured_image(1100, 600), "png", 90, true));
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "avif";
    settings.onlyIfSmaller = false;
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // Both rounds write to the same directory; overwrite lets the second replace the first's
        // file instead of picking a new name.
        settings.output.conflict = "overwrite";
        ReservedPaths reserved;
        // The thread count is read around the call alone, so only threads started while this file
        // was processed are counted.
        const std::uint64_t before = test_support::threads_started();
        const FileResult r = process_one(task_for(dir / "in.png"), settings, 1, reserved, threads);
        ASSERT_EQ(r.status, "done") << r.message;
        const std::uint64_t started = test_support::threads_started() - before;
        // One thread means the encoder runs on the calling thread and starts none; with four, at
        // least three more start, the caller presumably being the fourth.
        if (threads == 1) EXPECT_EQ(started, 0u);
        else EXPECT_GE(started, threads - 1);
    }
}
