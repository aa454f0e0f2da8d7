#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gif_lib.h>
#include <webp/decode.h>

#include "enc/encode.h"
#include "app/engine.h"
#include "image/load.h"
#include "image/messages.h"
#include "app/naming.h"
#include "app/records.h"
#include "app/settings.h"
#include "support.h"

namespace fs = std::filesystem;
using test_support::TempDir;

using test_support::solid_image;

namespace {

Rgba8Image noise_image(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255, unsigned seed = 7) {
    Rgba8Image image{w, h, Bytes(std::size_t{w} * h * 4)};
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = (i % 4 == 3) ? alpha : static_cast<std::uint8_t>(rng());
    return image;
}

// Every 8x8 tile one random colour.
Rgba8Image tile_noise_image(std::uint32_t w, std::uint32_t h) {
    Rgba8Image image{w, h, Bytes(std::size_t{w} * h * 4)};
    std::mt19937 rng(11);
    std::vector<std::uint32_t> tiles(std::size_t{(w + 7) / 8} * ((h + 7) / 8));
    for (std::uint32_t& t : tiles) t = rng();
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t t = tiles[std::size_t{y / 8} * ((w + 7) / 8) + x / 8];
            std::uint8_t* p = &image.pixels[(std::size_t{y} * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(t);
            p[1] = static_cast<std::uint8_t>(t >> 8);
            p[2] = static_cast<std::uint8_t>(t >> 16);
            p[3] = 255;
        }
    }
    return image;
}

Bytes encoded(const Rgba8Image& image, const char* format, std::uint8_t quality, bool lossless = false) {
    auto bytes = encode_image(image, format, quality, lossless);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
    return bytes ? *bytes : Bytes{};
}

// A JPEG with an EXIF APP1 segment holding only the orientation tag, inserted after SOI.
Bytes with_orientation(Bytes jpeg, std::uint16_t orientation) {
    const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, first IFD at 8
                        1, 0,                          // one entry
                        0x12, 0x01, 3, 0, 1, 0, 0, 0,  // 0x0112 SHORT x1
                        static_cast<std::uint8_t>(orientation), 0, 0, 0,
                        0, 0, 0, 0};  // no next IFD
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    const std::size_t length = payload.size() + 2;
    Bytes segment = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    segment.insert(segment.end(), payload.begin(), payload.end());
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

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

Settings output_to(const fs::path& dir) {
    Settings settings;
    settings.output.mode = "custom";
    settings.output.dir = dir.string();
    return settings;
}

FileResult process(const BatchTask& task, const Settings& settings, std::uint64_t index = 1) {
    ReservedPaths reserved;
    return process_one(task, settings, index, reserved);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t current_umask() {
    const mode_t old = ::umask(0);
    ::umask(old);
    return old;
}

std::string os_error(int number) { return "(os error " + std::to_string(number) + ")"; }

}  // namespace

TEST(EngineFormat, AutoChoiceAndExtensions) {
    struct Case {
        const char* setting;
        const char* loaded;
        const char* chosen;
    };
    const Case cases[] = {
        {"auto", "jpeg", "jpeg"}, {"auto", "png", "png"},   {"auto", "webp", "webp"}, {"auto", "tiff", "tiff"},
        {"auto", "avif", "avif"}, {"auto", "heif", "png"},  {"auto", "gif", "png"},   {"auto", "svg", "png"},
        {"auto", "bmp", "jpeg"},  {"auto", "", "jpeg"},     {"auto", "PNG", "jpeg"},  {"webp", "png", "webp"},
        {"tiff", "jpeg", "tiff"}, {"jpeg", "gif", "jpeg"},  {"avif", "bmp", "avif"},  {"png", "svg", "png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + c.loaded);
        EXPECT_EQ(choose_output_format(c.setting, c.loaded), c.chosen);
    }
    EXPECT_EQ(output_extension("jpeg"), "jpg");
    for (const char* same : {"png", "webp", "avif", "tiff"}) EXPECT_EQ(output_extension(same), same);
}

TEST(EngineFormat, BudgetAndMissedMessage) {
    EXPECT_EQ(target_byte_budget(200), 204800u);
    EXPECT_EQ(target_byte_budget(5), 5120u);
    EXPECT_EQ(target_byte_budget(0), 1024u);
    EXPECT_EQ(target_byte_budget(200000), 204800000u);
    EXPECT_EQ(target_missed_message(150000), "未达到目标体积，已取最小结果（约 146 KB）");
    EXPECT_EQ(target_missed_message(1536), "未达到目标体积，已取最小结果（约 2 KB）");
    EXPECT_EQ(target_missed_message(1535), "未达到目标体积，已取最小结果（约 1 KB）");
}

TEST(EngineProcess, FailuresBeforeEncoding) {
    TempDir dir;
    Settings settings = output_to(dir / "out");
    settings.quality = 61;

    // The file vanished after inspection.
    const FileResult gone = process(task_for(dir / "gone.jpg", 7, 9), settings);
    EXPECT_EQ(gone.status, "error");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.message, "文件不存在或已被移动");
    EXPECT_EQ(gone.id, "100-0");
    EXPECT_EQ(gone.inputSize, 0u);
    EXPECT_EQ(gone.format, "");
    EXPECT_EQ(gone.quality, 61u);
    EXPECT_EQ(gone.sourceWidth, 7u);
    EXPECT_EQ(gone.sourceHeight, 9u);

    // A damaged file: the loader's message, the file size, no format.
    test_support::write_file(dir / "broken.jpg", std::string("\xFF\xD8 this is not a JPEG stream"));
    const FileResult broken = process(task_for(dir / "broken.jpg", 7, 9), settings);
    EXPECT_EQ(broken.status, "error");
    EXPECT_EQ(broken.message, load_image(dir / "broken.jpg").error());
    EXPECT_EQ(broken.inputSize, fs::file_size(dir / "broken.jpg"));
    EXPECT_EQ(broken.format, "");
    EXPECT_EQ(broken.sourceWidth, 7u);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(EngineProcess, EncoderFailureKeepsTheChoice) {
    TempDir dir;
    // WebP cannot hold a side above 16383.
    test_support::write_file(dir / "wide.png", encoded(solid_image(16384, 10, 9, 9, 9, 255), "png", 90, true));
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "webp";
    const FileResult r = process(task_for(dir / "wide.png", 1, 1), settings);
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.message.empty());
    EXPECT_EQ(r.format, "webp");
    EXPECT_EQ(r.inputSize, fs::file_size(dir / "wide.png"));
    EXPECT_EQ(r.sourceWidth, 16384u);
    EXPECT_EQ(r.sourceHeight, 10u);
    EXPECT_EQ(r.width, 0u);
    EXPECT_EQ(r.outputSize, 0u);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(EngineProcess, ResizeThatCannotBeHeldFailsTheFile) {
    TempDir dir;
    test_support::write_file(dir / "tall.png", encoded(solid_image(1, 16000, 1, 2, 3, 255), "png", 90, true));
    Settings settings = output_to(dir / "out");
    settings.resize.enabled = true;
    settings.resize.mode = "width";
    settings.resize.width = 20000;  // asks for 20000 x 320000000
    settings.resize.lockAspect = true;
    settings.resize.noUpscale = false;
    const FileResult r = process(task_for(dir / "tall.png"), settings);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, MSG_IMAGE_TOO_LARGE);
    EXPECT_EQ(r.format, "png");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(EngineProcess, WrittenFile) {
    TempDir dir;
    const Bytes jpeg = encoded(noise_image(64, 48), "jpeg", 95);
    test_support::write_file(dir / "a.jpg", jpeg);
    Settings settings = output_to(dir / "out" / "deep");
    settings.outputFormat = "webp";
    settings.quality = 70;
    const FileResult r = process(task_for(dir / "a.jpg"), settings);
    EXPECT_EQ(r.status, "done");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "");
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
    EXPECT_EQ(fs::status(r.outputPath).permissions(), static_cast<fs::perms>(0666 & ~current_umask()));
    EXPECT_EQ(names_in(dir / "out" / "deep"), std::vector<std::string>{"a_min.webp"});  // no temporary left
}

TEST(EngineProcess, KeepInputRule) {
    TempDir dir;
    // A coarse JPEG: re-encoding it at quality 100 is larger.
    const Bytes small = encoded(noise_image(40, 30), "jpeg", 10);
    test_support::write_file(dir / "a.jpg", small);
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
        if (std::string(c.status) == "original") {
            EXPECT_EQ(r.message, MSG_INPUT_KEPT);
            EXPECT_EQ(r.outputSize, small.size());
            EXPECT_EQ(r.width, 40u);
            EXPECT_EQ(r.height, 30u);
            EXPECT_EQ(r.quality, 100u);
            EXPECT_EQ(test_support::read_file(r.outputPath), std::string(small.begin(), small.end()));
        } else {
            EXPECT_EQ(r.message, "");
            EXPECT_NE(r.outputSize, small.size());
            EXPECT_EQ(r.outputSize, fs::file_size(r.outputPath));
            EXPECT_EQ(r.width, c.resize ? 36u : 40u);
        }
        EXPECT_EQ(names_in(dir / c.label), std::vector<std::string>{"a_min.jpg"});
    }
}

TEST(EngineProcess, SkipPolicyOutcomes) {
    TempDir dir;
    const Bytes small = encoded(noise_image(40, 30), "jpeg", 10);
    test_support::write_file(dir / "a.jpg", small);
    fs::create_directory(dir / "out");
    test_support::write_file(dir / "out" / "a_min.jpg", std::string("taken"));
    test_support::write_file(dir / "out" / "a_min.webp", std::string("taken"));
    const BatchTask task = task_for(dir / "a.jpg");
    Settings settings = output_to(dir / "out");
    settings.output.conflict = "skip";
    settings.quality = 100;

    // The keep-input rule holds and the naming gives nothing: the input itself is the output.
    const FileResult kept = process(task, settings);
    EXPECT_EQ(kept.status, "original");
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(kept.outputPath, task.path);
    EXPECT_EQ(kept.outputSize, small.size());
    EXPECT_EQ(test_support::read_file(dir / "out" / "a_min.jpg"), "taken");

    settings.outputFormat = "webp";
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
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"a_min.jpg", "a_min.webp"}));
}

TEST(EngineProcess, OutputDirectoryBlockedByAFile) {
    TempDir dir;
    const Bytes small = encoded(noise_image(40, 30), "jpeg", 10);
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
        ReservedPaths reserved;
        const FileResult r = process_one(task, settings, 1, reserved);
        EXPECT_EQ(r.status, "error");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, friendly_error_message(io_error_text(c.error_number)));
        EXPECT_EQ(r.message.rfind("处理失败：", 0), 0u);
        EXPECT_NE(r.message.find(os_error(c.error_number)), std::string::npos);
        EXPECT_EQ(r.outputPath, "");
        EXPECT_EQ(r.format, c.format);
        EXPECT_EQ(r.inputSize, small.size());
        EXPECT_EQ(reserved.keys.size(), 1u);  // the name stays reserved
        if (std::string(c.format) == "jpeg") {
            EXPECT_EQ(r.outputSize, small.size());
            EXPECT_EQ(r.width, 40u);
            EXPECT_EQ(r.height, 30u);
        } else {
            EXPECT_EQ(r.outputSize, 0u);
            EXPECT_EQ(r.width, 0u);
        }
    }
    EXPECT_EQ(test_support::read_file(dir / "blocker"), "a file");
}

TEST(EngineProcess, TargetModeMetAndMissed) {
    TempDir dir;
    // Noise in whole 8x8 tiles: pixel noise averages out within JPEG blocks, and a trellis
    // quantiser at quality 5 codes it in less than 5 KB; random block means it cannot.
    test_support::write_file(dir / "noise.png", encoded(tile_noise_image(1024, 1024), "png", 90, true));
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "jpeg";
    settings.qualityMode = "target";
    settings.lossless = true;  // plays no part in this mode
    settings.targetKb = 5;
    const FileResult missed = process(task_for(dir / "noise.png"), settings);
    ASSERT_EQ(missed.status, "size-missed") << missed.message;
    EXPECT_TRUE(missed.ok);
    EXPECT_GT(missed.outputSize, 5u * 1024);
    EXPECT_EQ(missed.message, target_missed_message(missed.outputSize));
    EXPECT_EQ(missed.outputSize, fs::file_size(missed.outputPath));
    EXPECT_GE(missed.quality, 5u);
    EXPECT_LE(missed.quality, 95u);

    settings.targetKb = 2000;
    const FileResult met = process(task_for(dir / "noise.png"), settings);
    EXPECT_EQ(met.status, "done");
    EXPECT_EQ(met.message, "");
    EXPECT_LE(met.outputSize, 2000u * 1024);
    EXPECT_GE(met.quality, 5u);
    EXPECT_LE(met.quality, 95u);
    EXPECT_NE(met.outputPath, missed.outputPath);
}

TEST(EngineProcess, FlattenOnlyForJpegOutput) {
    TempDir dir;
    test_support::write_file(dir / "clear.png", encoded(solid_image(16, 16, 0, 0, 0, 0), "png", 90, true));
    const BatchTask task = task_for(dir / "clear.png");

    Settings settings = output_to(dir / "out");
    settings.outputFormat = "jpeg";
    const FileResult jpeg = process(task, settings);
    ASSERT_EQ(jpeg.status, "done") << jpeg.message;
    auto decoded = load_image(jpeg.outputPath);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    for (std::size_t i = 0; i < decoded->image.pixels.size(); ++i) EXPECT_GE(decoded->image.pixels[i], 250u) << i;

    settings.outputFormat = "webp";
    const FileResult webp = process(task, settings);
    ASSERT_EQ(webp.status, "done") << webp.message;
    const std::string bytes = test_support::read_file(webp.outputPath);
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features),
              VP8_STATUS_OK);
    EXPECT_TRUE(features.has_alpha);
}

TEST(EngineProcess, ExifOrientationSizes) {
    TempDir dir;
    const Bytes jpeg = with_orientation(encoded(noise_image(40, 30), "jpeg", 10), 6);
    test_support::write_file(dir / "turned.jpg", jpeg);
    const BatchTask task = task_for(dir / "turned.jpg", 30, 40);

    Settings settings = output_to(dir / "out");
    settings.quality = 100;
    settings.output.template_ = "{name}-{width}x{height}";
    settings.onlyIfSmaller = false;
    settings.keepMetadata = true;
    const FileResult done = process(task, settings);
    ASSERT_EQ(done.status, "done") << done.message;
    EXPECT_EQ(done.sourceWidth, 40u);
    EXPECT_EQ(done.sourceHeight, 30u);
    EXPECT_EQ(done.width, 30u);
    EXPECT_EQ(done.height, 40u);
    EXPECT_EQ(fs::path(done.outputPath).filename(), "turned-40x30.jpg");  // the naming gets the stored size
    EXPECT_NE(test_support::read_file(done.outputPath).find(std::string("Exif\0\0", 6)), std::string::npos);

    settings.onlyIfSmaller = true;
    settings.keepMetadata = false;
    const FileResult kept = process(task, settings);
    ASSERT_EQ(kept.status, "original") << kept.message;
    EXPECT_EQ(kept.width, 40u);
    EXPECT_EQ(kept.height, 30u);
    EXPECT_EQ(kept.sourceWidth, 40u);
    EXPECT_EQ(fs::path(kept.outputPath).filename(), "turned-40x30 (1).jpg");
}

TEST(EngineProcess, NamingGetsTheBoxResultGetsTheWrittenSize) {
    TempDir dir;
    test_support::write_file(dir / "wide.png", encoded(solid_image(1920, 1081, 30, 60, 90, 255), "png", 90, true));
    Settings settings = output_to(dir / "out");
    settings.output.template_ = "{width}x{height}";
    settings.resize.enabled = true;
    settings.resize.mode = "width";
    settings.resize.width = 1006;
    settings.resize.lockAspect = true;
    const FileResult r = process(task_for(dir / "wide.png"), settings);
    ASSERT_EQ(r.status, "done") << r.message;
    EXPECT_EQ(fs::path(r.outputPath).filename(), "1006x566.png");
    EXPECT_EQ(r.width, 1005u);
    EXPECT_EQ(r.height, 566u);
    EXPECT_EQ(r.sourceWidth, 1920u);
    EXPECT_EQ(r.sourceHeight, 1081u);
}

TEST(EngineProcess, RenameExhaustionWritesNothing) {
    TempDir dir;
    test_support::write_file(dir / "a.jpg", encoded(noise_image(8, 8), "jpeg", 90));
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "webp";
    ReservedPaths reserved;
    reserved.keys.insert(path_key(dir / "out" / "a_min.webp"));
    for (unsigned n = 1; n <= RENAME_MAX_NUMBER; ++n)
        reserved.keys.insert(path_key(dir / "out" / ("a_min (" + std::to_string(n) + ").webp")));
    const FileResult r = process_one(task_for(dir / "a.jpg"), settings, 1, reserved);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, MSG_NAMES_EXHAUSTED);
    EXPECT_EQ(r.format, "webp");
    EXPECT_EQ(r.inputSize, fs::file_size(dir / "a.jpg"));
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(EngineProcess, OverwriteGivesTwoInputsTwoOutputs) {
    TempDir dir;
    test_support::write_file(dir / "a.jpg", encoded(noise_image(8, 8), "jpeg", 90));
    test_support::write_file(dir / "a.png", encoded(noise_image(8, 8, 255, 3), "png", 90, true));
    fs::create_directory(dir / "out");
    test_support::write_file(dir / "out" / "a_min.webp", std::string("old"));
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "webp";
    settings.output.conflict = "overwrite";
    ReservedPaths reserved;
    const FileResult first = process_one(task_for(dir / "a.jpg"), settings, 1, reserved);
    const FileResult second = process_one(task_for(dir / "a.png"), settings, 2, reserved);
    ASSERT_EQ(first.status, "done") << first.message;
    ASSERT_EQ(second.status, "done") << second.message;
    EXPECT_EQ(first.outputPath, (dir / "out" / "a_min.webp").string());  // the old file is replaced
    EXPECT_NE(first.outputPath, second.outputPath);
    EXPECT_EQ(fs::file_size(first.outputPath), first.outputSize);
    EXPECT_EQ(fs::file_size(second.outputPath), second.outputSize);
}

TEST(EngineProcess, SymlinkAtTheOutputNameIsReplacedNotWrittenThrough) {
    TempDir dir;
    test_support::write_file(dir / "a.jpg", encoded(noise_image(8, 8), "jpeg", 90));
    test_support::write_file(dir / "precious.txt", std::string("keep me"));
    fs::create_directory(dir / "out");
    fs::create_symlink(dir / "precious.txt", dir / "out" / "a_min.webp");
    Settings settings = output_to(dir / "out");
    settings.outputFormat = "webp";
    settings.output.conflict = "overwrite";
    const FileResult r = process(task_for(dir / "a.jpg"), settings);
    ASSERT_EQ(r.status, "done") << r.message;
    EXPECT_EQ(r.outputPath, (dir / "out" / "a_min.webp").string());
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(r.outputPath)));
    EXPECT_EQ(fs::file_size(r.outputPath), r.outputSize);
    EXPECT_EQ(test_support::read_file(dir / "precious.txt"), "keep me");
}

TEST(EngineProcess, NameThatIsNotUtf8) {
    TempDir dir;
    const fs::path file = dir / "caf\xE9.jpg";
    test_support::write_file(file, encoded(noise_image(8, 8), "jpeg", 90));
    BatchTask task = task_for(file);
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

namespace {

// A 6 x 4 GIF of `frames` frames, each a flat colour of a two-entry palette.
Bytes gif_frames(int frames) {
    TempDir dir;
    const auto path = dir / "frames.gif";
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    EXPECT_NE(gif, nullptr);
    const GifColorType colours[2] = {{200, 10, 10}, {10, 10, 200}};
    ColorMapObject* map = GifMakeMapObject(2, colours);
    EXPECT_EQ(EGifPutScreenDesc(gif, 6, 4, 1, 0, map), GIF_OK);
    for (int f = 0; f < frames; ++f) {
        EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, 6, 4, false, nullptr), GIF_OK);
        GifPixelType line[6];
        std::fill(std::begin(line), std::end(line), static_cast<GifPixelType>(f % 2));
        for (int y = 0; y < 4; ++y) EXPECT_EQ(EGifPutLine(gif, line, 6), GIF_OK);
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(map);
    const std::string bytes = test_support::read_file(path);
    return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

TEST(EngineProcess, GifBecomesPngFromItsFirstFrame) {
    TempDir dir;
    struct Case {
        const char* name;
        int frames;
        std::string_view message;
    };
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
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->image, solid_image(6, 4, 200, 10, 10, 255));  // the first frame's colour
    }
}

TEST(EngineWrite, FailedWritesLeaveNothingBehind) {
    TempDir dir;
    const Bytes bytes(1000, 7);

    // A name the file system refuses.
    const auto too_long = write_output_file(dir / std::string(300, 'n'), bytes, true);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_NE(too_long.error().find(os_error(ENAMETOOLONG)), std::string::npos) << too_long.error();
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A directory stands at the name.
    fs::create_directory(dir / "taken");
    EXPECT_FALSE(write_output_file(dir / "taken", bytes, true).has_value());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

    // A missing directory: nothing is created.
    EXPECT_FALSE(write_output_file(dir / "nowhere" / "x.png", bytes, true).has_value());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(EngineWrite, NoReplaceKeepsWhatAppeared) {
    TempDir dir;
    const Bytes bytes(10, 1);
    test_support::write_file(dir / "x.png", std::string("first"));
    fs::create_symlink(dir / "missing-target", dir / "dangling.png");

    for (const char* name : {"x.png", "dangling.png"}) {
        SCOPED_TRACE(name);
        const auto r = write_output_file(dir / name, bytes, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), friendly_error_message(io_error_text(EEXIST)));
    }
    EXPECT_EQ(test_support::read_file(dir / "x.png"), "first");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling.png")));
    EXPECT_FALSE(fs::exists(dir / "missing-target"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling.png", "x.png"}));

    ASSERT_TRUE(write_output_file(dir / "new.png", bytes, false).has_value());
    EXPECT_EQ(fs::file_size(dir / "new.png"), 10u);
    ASSERT_TRUE(write_output_file(dir / "x.png", bytes, true).has_value());
    EXPECT_EQ(fs::file_size(dir / "x.png"), 10u);
}

TEST(EngineCopy, ContentAndPermissionBits) {
    TempDir dir;
    test_support::write_file(dir / "in.jpg", std::string(300000, 'q'));
    fs::permissions(dir / "in.jpg", static_cast<fs::perms>(0640));
    ASSERT_TRUE(copy_original(dir / "in.jpg", dir / "a" / "b" / "out.jpg").has_value());
    EXPECT_EQ(test_support::read_file(dir / "a" / "b" / "out.jpg"), std::string(300000, 'q'));
    EXPECT_EQ(fs::status(dir / "a" / "b" / "out.jpg").permissions(), static_cast<fs::perms>(0640));
    EXPECT_EQ(names_in(dir / "a" / "b"), std::vector<std::string>{"out.jpg"});

    // Without replace an existing file stays.
    test_support::write_file(dir / "other.jpg", std::string("other"));
    const auto refused = copy_original(dir / "in.jpg", dir / "other.jpg", false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), friendly_error_message(io_error_text(EEXIST)));
    EXPECT_EQ(test_support::read_file(dir / "other.jpg"), "other");
    ASSERT_TRUE(copy_original(dir / "in.jpg", dir / "other.jpg", true).has_value());
    EXPECT_EQ(fs::file_size(dir / "other.jpg"), 300000u);

    const auto missing = copy_original(dir / "gone.jpg", dir / "copy.jpg");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "文件不存在或已被移动");
    EXPECT_FALSE(fs::exists(dir / "copy.jpg"));
}

TEST(EngineCopy, NeverOntoItself) {
    TempDir dir;
    const std::string content = "the one and only input";
    test_support::write_file(dir / "in.jpg", content);
    fs::create_symlink(dir / "in.jpg", dir / "link.jpg");
    fs::create_hard_link(dir / "in.jpg", dir / "hard.jpg");
    const fs::path relative = fs::relative(dir / "in.jpg");
    ASSERT_TRUE(relative.is_relative());

    const fs::path destinations[] = {dir / "link.jpg", dir / "hard.jpg", relative, dir / "sub" / ".." / "IN.jpg"};
    for (const fs::path& destination : destinations) {
        SCOPED_TRACE(destination.string());
        for (const bool replace : {true, false}) {
            EXPECT_TRUE(copy_original(dir / "in.jpg", destination, replace).has_value());
            EXPECT_EQ(test_support::read_file(dir / "in.jpg"), content);
        }
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.jpg")));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"hard.jpg", "in.jpg", "link.jpg", "sub"}));
}
