#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <spng.h>

#include "image/load.h"
#include "image/messages.h"
#include "support.h"

using namespace test_support;

namespace {

constexpr std::string_view DETAIL = MSG_PROCESSING_FAILED_DETAIL_PREFIX;
constexpr Rgba RED{255, 0, 0, 255}, GREEN{0, 255, 0, 255};

// The error of a result that must have failed.
template <class T>
Error failure_of(const Result<T>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? Error{} : result.error();
}

struct LoadAndProbe {
    LoadedImage loaded;
    ImageInfo probed;
};

// The load and the probe of one file. Both must succeed and agree: the same format, frames and
// alpha flag, the probe's size that of the upright image, and the probe's file size that of the
// file. Nothing, after a test failure, otherwise.
std::optional<LoadAndProbe> load_and_probe(const std::filesystem::path& path) {
    auto loaded = load_image(path);
    auto probed = probe_image(path);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : user_message(loaded.error()));
    EXPECT_TRUE(probed.has_value()) << (probed ? "" : user_message(probed.error()));
    if (!loaded || !probed) return std::nullopt;
    EXPECT_EQ(probed->format, loaded->format);
    EXPECT_EQ(probed->width, loaded->image.width);
    EXPECT_EQ(probed->height, loaded->image.height);
    EXPECT_EQ(probed->frames, loaded->frames);
    EXPECT_EQ(probed->has_alpha, loaded->has_alpha);
    EXPECT_EQ(probed->file_size, std::filesystem::file_size(path));
    EXPECT_EQ(loaded->image.pixels.size(), std::size_t{loaded->image.width} * loaded->image.height * 4);
    return LoadAndProbe{std::move(*loaded), std::move(*probed)};
}

// A small PNG and JPEG, each as its own library writes it.
Bytes small_png_file() { return png_file(PngSpec{1, 1, 2, 8, {1, 2, 3}, {}, {}, {}}); }
Bytes small_jpeg_file() {
    return jpeg_file(JpegSpec{8, 8, 3, JCS_RGB, std::nullopt, false, {}, repeated_samples(8 * 8, {1, 2, 3})});
}

// A 4 x 4 GIF of `count` frames, black and white by turns.
Bytes frames_gif(int count) { return flat_frames_gif(4, 4, {{0, 0, 0}, {255, 255, 255}}, count); }

}  // namespace

// ---- orientation and sizes on the reader route ------------------------------------------------

TEST(LoadImage, TurnsAJpegUprightByItsExifOrientationAndProbeSwapsTheSides) {
    enum Corner { TL, TR, BL, BR };
    struct Case {
        std::uint16_t orientation;
        bool swapped;
        Corner red, green;  // where the stored top-left and top-right blocks are displayed
    };
    const Case cases[] = {
        {1, false, TL, TR}, {2, false, TR, TL}, {3, false, BR, BL}, {4, false, BL, BR},
        {5, true, TL, BL},  {6, true, TR, BR},  {7, true, BR, TR},  {8, true, BL, TL},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const auto path = dir / ("oriented" + std::to_string(c.orientation) + ".jpg");
        write_file(path, jpeg_file(marked_jpeg({exif_app1(c.orientation)})));
        const auto both = load_and_probe(path);
        ASSERT_TRUE(both.has_value());
        const LoadedImage& loaded = both->loaded;
        const std::uint32_t w = c.swapped ? 30 : 40, h = c.swapped ? 40 : 30;
        EXPECT_EQ(loaded.image.width, w);
        EXPECT_EQ(loaded.image.height, h);
        // The source size is the stored one, before the turn.
        EXPECT_EQ(loaded.source_width, 40u);
        EXPECT_EQ(loaded.source_height, 30u);
        EXPECT_EQ(loaded.format, "jpeg");
        EXPECT_EQ(loaded.frames, 1u);
        EXPECT_FALSE(loaded.has_alpha);
        const auto sample = [&](Corner corner) {
            return pixel_at(loaded.image, corner == TL || corner == BL ? 3 : w - 4, corner == TL || corner == TR ? 3 : h - 4);
        };
        EXPECT_TRUE(rgba_near(sample(c.red), RED, 4));
        EXPECT_TRUE(rgba_near(sample(c.green), GREEN, 4));
    }
}

// A camera that stores the orientation as LONG or a signed type (a Panasonic body writes SLONG):
// the picture comes out upright as every viewer shows it, on every route that reads EXIF.
TEST(LoadImage, ReadsAnOrientationStoredAsAnyIntegerType) {
    TempDir dir;
    for (const std::uint16_t type : {3, 4, 8, 9}) {
        for (const bool big_endian : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << type << (big_endian ? " MM" : " II"));
            const Bytes exif = exif_block(big_endian, {ifd_entry(big_endian, 274, type, 1, 6)});
            const auto jpeg = dir / "camera.jpg";
            write_file(jpeg, jpeg_file(marked_jpeg({concat({exif_prefix(), exif})})));
            const auto both = load_and_probe(jpeg);
            ASSERT_TRUE(both.has_value());
            EXPECT_EQ(both->loaded.image.width, 30u);
            EXPECT_EQ(both->loaded.image.height, 40u);
            // The stored top-left block is displayed at the top right.
            EXPECT_TRUE(rgba_near(pixel_at(both->loaded.image, 26, 3), RED, 4));
        }
    }
}

TEST(LoadImage, TurnsAPngUprightByItsExifChunk) {
    PngSpec spec{3, 2, 2, 8, {}, {}, {}, exif_orientation_block(6)};
    for (std::uint8_t i = 0; i < 6; ++i) spec.samples.insert(spec.samples.end(), {i, 0, 0});
    TempDir dir;
    const auto path = dir / "rotated.png";
    write_file(path, png_file(spec));
    const auto both = load_and_probe(path);
    ASSERT_TRUE(both.has_value());
    const LoadedImage& loaded = both->loaded;
    EXPECT_EQ(loaded.image.width, 2u);
    EXPECT_EQ(loaded.image.height, 3u);
    EXPECT_EQ(loaded.source_width, 3u);
    EXPECT_EQ(loaded.source_height, 2u);
    const Bytes reds = {loaded.image.pixels[0],  loaded.image.pixels[4],  loaded.image.pixels[8],
                        loaded.image.pixels[12], loaded.image.pixels[16], loaded.image.pixels[20]};
    EXPECT_EQ(reds, (Bytes{3, 0, 4, 1, 5, 2}));
}

// ---- what the reader route passes on ----------------------------------------------------------

TEST(ReaderRoute, FormatNameAndAlphaFlagComeFromTheDecoder) {
    spng_trns palette_trns{};
    palette_trns.n_type3_entries = 1;
    palette_trns.type3_alpha[0] = 128;
    const std::vector<spng_plte_entry> palette = {{255, 0, 0, 0}, {0, 255, 0, 0}};
    struct Case {
        const char* file;
        Bytes bytes;
        const char* format;
        bool has_alpha;
        Rgba first;  // the top-left pixel
        int tolerance;
    };
    const Case cases[] = {
        // Adobe files store inverted inks: 255 - C, 255 - M, 255 - Y, 255 - K.
        {"cmyk.jpg",
         jpeg_file({16, 16, 4, JCS_CMYK, JCS_CMYK, true, {}, repeated_samples(16 * 16, {255, 0, 0, 255})}), "jpeg",
         false, RED, 4},
        {"grey.png", png_file(PngSpec{2, 1, 0, 8, {10, 200}, {}, {}, {}}), "png", false, {10, 10, 10, 255}, 0},
        {"palette.png", png_file(PngSpec{2, 1, 3, 8, {0, 1}, palette, palette_trns, {}}), "png", true,
         {255, 0, 0, 128}, 0},
        // A GIF reports alpha even when every pixel is opaque.
        {"still.gif", frames_gif(1), "gif", true, {0, 0, 0, 255}, 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(dir / c.file, c.bytes);
        const auto both = load_and_probe(dir / c.file);
        ASSERT_TRUE(both.has_value());
        EXPECT_EQ(both->loaded.format, c.format);
        EXPECT_EQ(both->loaded.has_alpha, c.has_alpha);
        EXPECT_EQ(both->loaded.frames, 1u);
        EXPECT_TRUE(rgba_near(pixel_at(both->loaded.image, 0, 0), c.first, c.tolerance));
    }
}

TEST(ReaderRoute, ProbeReadsTheHeaderAloneWhileLoadDecodesThePixels) {
    TempDir dir;
    // A sound header over damaged image data probes fine but fails to load: with the decoder's
    // text, or out of memory when the decoded buffer cannot fit under the allocation cap.
    struct Passes {
        const char* file;
        Bytes bytes;
        std::uint32_t width, height;
        ErrorKind kind;
        std::string_view message;  // the beginning of the load's message
    };
    const Passes passes[] = {
        {"damaged.png", damaged_data_png(4, 4), 4, 4, ErrorKind::Library, "处理失败：Format error decoding Png: "},
        {"huge.png", damaged_data_png(16383, 16383), 16383, 16383, ErrorKind::OutOfMemory,
         "处理失败：Memory limit exceeded"},
    };
    for (const auto& c : passes) {
        SCOPED_TRACE(c.file);
        write_file(dir / c.file, c.bytes);
        const auto probed = probe_image(dir / c.file);
        ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
        EXPECT_EQ(probed->format, "png");
        EXPECT_EQ(probed->width, c.width);
        EXPECT_EQ(probed->height, c.height);
        EXPECT_TRUE(probed->has_alpha);
        const Error error = failure_of(load_image(dir / c.file));
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_TRUE(user_message(error).starts_with(c.message)) << user_message(error);
    }
    // A header past the pixel limit fails both alike, before any pixel buffer.
    const std::pair<const char*, Bytes> too_large[] = {
        {"huge.jpg", jpeg_with_frame_size(small_jpeg_file(), 20000, 20000)},
        {"wide.png", damaged_data_png(16384, 16383)},
    };
    for (const auto& [file, bytes] : too_large) {
        SCOPED_TRACE(file);
        write_file(dir / file, bytes);
        for (const Error& error : {failure_of(probe_image(dir / file)), failure_of(load_image(dir / file))}) {
            EXPECT_EQ(error.kind, ErrorKind::TooLarge);
            EXPECT_EQ(user_message(error), MSG_IMAGE_TOO_LARGE);
        }
    }
}

TEST(ReaderRoute, OnlyAGifExtensionHasItsFramesCounted) {
    TempDir dir;
    const Bytes three = frames_gif(3);
    // Without a hint the content is recognised, but only a .gif file has its frames counted.
    const std::pair<const char*, std::uint32_t> cases[] = {{"a.gif", 3}, {"b.GIF", 3}, {"d.gif.bak", 1}, {"e", 1}};
    for (const auto& [name, frames] : cases) {
        SCOPED_TRACE(name);
        write_file(dir / name, three);
        const auto both = load_and_probe(dir / name);
        ASSERT_TRUE(both.has_value());
        EXPECT_EQ(both->loaded.frames, frames);
        EXPECT_EQ(both->loaded.format, "gif");
        EXPECT_EQ(both->loaded.image.width, 4u);
    }
}

// ---- routes, errors and names -----------------------------------------------------------------

TEST(ImageRoutes, FailuresAreWordedForTheUser) {
    TempDir dir;
    write_file(dir / "photo.png", small_jpeg_file());
    write_file(dir / "photo.jpg", small_png_file());
    write_file(dir / "empty.jpg", std::string());
    write_file(dir / "image.avif", Bytes{0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'});
    write_file(dir / "anim.gif", prefix(frames_gif(2), 10));
    write_file(dir / "pic.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
    write_file(dir / "scan.tif", std::string("II*\0\x08\0\0\0", 8));
    write_file(dir / "paint.bmp", std::string("BM"));
    write_file(dir / "photo.heic", std::string("\0\0\0\x18" "ftypheic", 12));
    write_file(dir / "picture.heif", small_png_file());
    write_file(dir / "drawing.svg", std::string("<svg xmlns='http://www.w3.org/2000/svg' width='4'"));
    write_file(dir / "raster.svg", small_png_file());

    struct Case {
        const char* file;
        std::string_view load;   // exact, or the beginning when `prefix_only`
        std::string_view probe;  // the same for probe_image, when it differs
        bool prefix_only;
        const char* contains;
    };
    const Case cases[] = {
        {"photo.png", MSG_IMAGE_DAMAGED, {}, false, ""},
        {"photo.jpg", DETAIL, {}, true, "Jpeg"},
        {"empty.jpg", DETAIL, {}, true, "Jpeg"},
        {"image.avif", "处理失败：The image format Avif is not supported", {}, false, ""},
        // Cut short right after their headers' first bytes.
        {"pic.webp", MSG_IMAGE_DAMAGED, {}, false, ""},
        {"scan.tif", MSG_IMAGE_DAMAGED, {}, false, ""},
        {"paint.bmp", MSG_IMAGE_DAMAGED, {}, false, ""},
        {"anim.gif", MSG_IMAGE_DAMAGED, {}, false, ""},
        // The extension chooses the route: a PNG is no HEIF image and no SVG document.
        {"photo.heic", MSG_UNRECOGNIZED_FORMAT, {}, false, ""},
        {"picture.heif", MSG_UNRECOGNIZED_FORMAT, {}, false, ""},
        {"drawing.svg", MSG_UNREADABLE_IMAGE, {}, false, ""},
        {"raster.svg", MSG_UNREADABLE_IMAGE, {}, false, ""},
        // A missing file: probing stops at its metadata; the HEIF route words every failure alike.
        {"missing.jpg", MSG_FILE_NOT_FOUND, {}, false, ""},
        {"missing.png", MSG_FILE_NOT_FOUND, {}, false, ""},
        {"missing.svg", MSG_FILE_NOT_FOUND, {}, false, ""},
        {"missing.heic", MSG_UNRECOGNIZED_FORMAT, MSG_FILE_NOT_FOUND, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto loaded = load_image(dir / c.file);
        const auto probed = probe_image(dir / c.file);
        ASSERT_FALSE(loaded);
        ASSERT_FALSE(probed);
        const std::pair<std::string, std::string_view> checks[] = {
            {user_message(loaded.error()), c.load}, {user_message(probed.error()), c.probe.empty() ? c.load : c.probe}};
        for (const auto& [got, want] : checks) {
            if (c.prefix_only) {
                EXPECT_TRUE(got.starts_with(want)) << got;
            } else {
                EXPECT_EQ(got, want);
            }
            EXPECT_NE(got.find(c.contains), std::string::npos) << got;
        }
    }
}

TEST(ImageRoutes, ContentIsGuessedOnlyWithoutAHint) {
    TempDir dir;
    // No extension, or one that gives no hint: the reader recognises the content and reports its name.
    const Rgba8Image image = gradient_image(3, 2);
    const std::pair<const char*, Bytes> recognised[] = {
        {"noext", small_png_file()},
        {"photo.dat", small_jpeg_file()},
        {"anim.bin", frames_gif(1)},
        {"picture", encoded_file(image, "webp", 80, true)},
        {"scan.raw", encoded_file(image, "tiff", 90, true)},
        {"paint.img", bmp_file(image)},
    };
    const char* names[] = {"png", "jpeg", "gif", "webp", "tiff", "bmp"};
    for (std::size_t i = 0; i < std::size(recognised); ++i) {
        const auto& [file, bytes] = recognised[i];
        SCOPED_TRACE(file);
        write_file(dir / file, bytes);
        const auto both = load_and_probe(dir / file);
        ASSERT_TRUE(both.has_value());
        EXPECT_EQ(both->loaded.format, names[i]);
    }
    // Content nothing recognises, and content of a format without a decoder.
    write_file(dir / "blob.dat", std::string("just some text"));
    write_file(dir / "movie", Bytes{0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0});
    write_file(dir / "cut", Bytes{0x89, 'P', 'N'});
    write_file(dir / "empty", Bytes{});
    const std::pair<const char*, const char*> refused[] = {
        {"blob.dat", "处理失败：The image format could not be determined"},
        {"cut", "处理失败：The image format could not be determined"},
        {"empty", "处理失败：The image format could not be determined"},
        {"movie", "处理失败：The image format Avif is not supported"},
    };
    for (const auto& [file, text] : refused) {
        SCOPED_TRACE(file);
        EXPECT_EQ(user_message(failure_of(load_image(dir / file))), text);
        EXPECT_EQ(user_message(failure_of(probe_image(dir / file))), text);
    }
}

TEST(ImageRoutes, EveryJpegExtensionInAnyCaseReportsJpeg) {
    TempDir dir;
    const Bytes jpeg = small_jpeg_file();
    for (const char* name : {"photo.JPG", "photo.jfif", "photo.jpe", "photo.Jpeg"}) {
        SCOPED_TRACE(name);
        write_file(dir / name, jpeg);
        const auto both = load_and_probe(dir / name);
        ASSERT_TRUE(both.has_value());
        EXPECT_EQ(both->loaded.format, "jpeg");
    }
}

TEST(ImageRoutes, SvgIsRasterisedWithAlpha) {
    TempDir dir;
    const auto path = dir / "badge.SVG";
    write_file(path, std::string("<svg xmlns='http://www.w3.org/2000/svg' width='10.2' height='3'>"
                                 "<rect width='10.2' height='3' fill='#ff0000'/></svg>"));
    const auto both = load_and_probe(path);
    ASSERT_TRUE(both.has_value());
    const LoadedImage& loaded = both->loaded;
    EXPECT_EQ(loaded.format, "svg");
    EXPECT_EQ(loaded.image.width, 11u);
    EXPECT_EQ(loaded.image.height, 3u);
    EXPECT_EQ(loaded.source_width, 11u);
    EXPECT_EQ(loaded.source_height, 3u);
    EXPECT_EQ(loaded.frames, 1u);
    EXPECT_TRUE(loaded.has_alpha);
    EXPECT_EQ(pixel_at(loaded.image, 0, 0), (Rgba{255, 0, 0, 255}));
}
