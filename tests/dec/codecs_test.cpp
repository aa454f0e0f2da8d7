/*
 * Tests the GIF, WebP, TIFF and BMP decoders through load_image and probe_image, and a few header
 * readers directly. Each fixture file is built in memory: GIFs with giflib's encoder, WebP with
 * libwebp plus hand-made RIFF chunks, TIFF with libtiff or byte by byte, and BMP by hand.
 * load_and_probe writes the bytes under a temporary directory, then both loads and probes the same
 * path, so each test checks pixels, the alpha flag, frame count and format together with the
 * probed size and the refusal messages. The last section runs every fixture through truncation and
 * single-byte corruption sweeps.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "dec/bmp.h"
#include "dec/gif.h"
#include "dec/tiff.h"
#include "dec/webp.h"
#include "image/load.h"
#include "image/messages.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;
using Rgba = std::array<std::uint8_t, 4>;

// The prefix of refusals that carry a decoder's own text, as the GIF mapless case and the BMP
// run-length case check with starts_with.
constexpr std::string_view DETAIL = "处理失败：";

// Reads the four channels at (y × width + x) × 4 with no bounds check; for example (1, 2) in a
// 4-wide image starts at byte 36.
Rgba pixel_at(const Rgba8Image& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

::testing::AssertionResult near(Rgba got, Rgba want, int tolerance) {
    // Compares all four channels, alpha included, within the same tolerance. The uint8 values are
    // promoted to int before subtracting, so the difference can be negative before std::abs. The
    // unary plus in the message prints the channels as numbers rather than characters.
    for (int i = 0; i < 4; ++i)
        if (std::abs(got[i] - want[i]) > tolerance)
            return ::testing::AssertionFailure() << "got (" << +got[0] << "," << +got[1] << "," << +got[2] << ","
                                                 << +got[3] << ") want (" << +want[0] << "," << +want[1] << ","
                                                 << +want[2] << "," << +want[3] << ")";
    return ::testing::AssertionSuccess();
}

// Concatenates the pixels in the order given, so callers list them row-major with the top row
// first, matching Rgba8Image::pixels.
Bytes rgba_bytes(std::initializer_list<Rgba> pixels) {
    Bytes out;
    for (const Rgba& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies the raw bytes of a string such as the one read_file returns.
Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Little-endian writers: put16 stores the low two bytes, put24 the low three, and put32 stores
// 0x12345678 as 78 56 34 12.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put24(Bytes& out, std::uint32_t v) {
    put16(out, v);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v);
    put16(out, v >> 16);
}

// The first `length` bytes; length must not exceed bytes.size(), since nothing checks it.
Bytes prefix(const Bytes& bytes, std::size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// A tiny TIFF block whose IFD0 holds only the orientation tag (as an EXIF payload).
Bytes exif_orientation_block(std::uint16_t orientation) {
    // Layout: the "II" little-endian mark, 42, and the first IFD at offset 8. Then a count of one
    // entry, and tag 0x0112 of type 3 (SHORT) with count 1, whose value is the next two bytes. The
    // six zeros pad the entry's 4-byte value field and end the chain with a next-IFD offset of 0.
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
    put16(out, orientation);
    out.insert(out.end(), {0, 0, 0, 0, 0, 0});
    return out;
}

// ---- GIF fixtures -------------------------------------------------------------------------------

int append_output(GifFileType* gif, const GifByteType* data, int length) {
    // giflib's output callback. UserData is the Bytes passed to EGifOpen, and returning the full
    // length reports every byte as written.
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// One image descriptor's worth of input for make_gif; left/top place it on the logical screen and
// may push it past the screen's edges.
struct GifFrameSpec {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<GifPixelType> rows;  // width x height indices, in stream order
    int transparent = NO_TRANSPARENT_COLOR;
    bool interlace = false;
    std::vector<GifColorType> local_colours;
};

// Index 0 black, 1 red, 2 green, 3 blue, so a test can predict each decoded colour from its index.
const std::vector<GifColorType> PALETTE = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Emits the screen descriptor, then for each frame an optional graphics control extension, its
// image descriptor and its lines, and finally the trailer on close. Failures are reported through
// EXPECT and the function carries on, so a broken fixture shows up as a test failure rather than a
// crash. An empty `colours` leaves the screen without a global map.
Bytes make_gif(int width, int height, const std::vector<GifColorType>& colours,
               const std::vector<GifFrameSpec>& frames) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append_output, &error);
    EXPECT_NE(gif, nullptr);
    // Forces the GIF89 signature, which the graphics control extensions written below belong to.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global =
        colours.empty() ? nullptr : GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
    // Colour resolution 8 and background index 0; the global map may be null.
    EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 8, 0, global), GIF_OK);
    for (const auto& frame : frames) {
        // A control extension is written only for frames with a transparent index, and it must
        // come before its own image descriptor to apply to that frame.
        if (frame.transparent != NO_TRANSPARENT_COLOR) {
            GraphicsControlBlock gcb{};
            gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
            gcb.TransparentColor = frame.transparent;
            GifByteType extension[4];
            // Packs the control block into the four extension bytes that EGifPutExtension writes.
            const auto length = EGifGCBToExtension(&gcb, extension);
            EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension), GIF_OK);
        }
        ColorMapObject* local =
            frame.local_colours.empty()
                ? nullptr
                : GifMakeMapObject(static_cast<int>(frame.local_colours.size()), frame.local_colours.data());
        // Lines are written in the order given, so an interlaced frame must already list its rows
        // in stream order, as the interlace test does.
        EXPECT_EQ(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlace, local),
                  GIF_OK);
        // A copy, because EGifPutLine takes a non-const pointer.
        std::vector<GifPixelType> rows = frame.rows;
        for (int y = 0; y < frame.height; ++y)
            EXPECT_EQ(EGifPutLine(gif, rows.data() + static_cast<std::size_t>(y * frame.width), frame.width), GIF_OK);
        // The local map is freed after its frame and the global one after the file is closed.
        GifFreeMapObject(local);
    }
    // Writes the trailer and flushes the rest of the stream into `out`; the bytes are complete
    // only after this call.
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(global);
    return out;
}

// ---- WebP fixtures ------------------------------------------------------------------------------

Bytes webp_encoded(const Bytes& rgba, int width, int height, bool lossless, float quality = 90) {
    // The stride is width × 4 because the input is packed RGBA. `quality` is used only by the
    // lossy encoder. The encoder allocates `output`, which is copied out and then released with
    // WebPFree.
    std::uint8_t* output = nullptr;
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &output)
                                      : WebPEncodeRGBA(rgba.data(), width, height, width * 4, quality, &output);
    EXPECT_GT(size, 0u);
    Bytes out(output, output + size);
    WebPFree(output);
    return out;
}

// A tag, a little-endian size that excludes the padding, and the payload, padded to an even
// length. For example, a 20001-byte payload makes a 20010-byte chunk.
Bytes riff_chunk(std::string_view tag, const Bytes& payload) {
    Bytes out(tag.begin(), tag.end());
    put32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() % 2 != 0) out.push_back(0);
    return out;
}

// The RIFF size counts "WEBP" and every chunk, that is, the file length minus the 8 bytes of
// "RIFF" and the size field itself.
Bytes riff_file(const std::vector<Bytes>& chunks) {
    Bytes body = {'W', 'E', 'B', 'P'};
    for (const auto& chunk : chunks) body.insert(body.end(), chunk.begin(), chunk.end());
    Bytes out = {'R', 'I', 'F', 'F'};
    put32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A flags byte, three reserved bytes, then the canvas sides minus one in 24 bits each. The flags
// sit at file offset 20 (12 bytes of RIFF header plus 8 of chunk header), which the EXIF test
// relies on.
Bytes vp8x_chunk(std::uint8_t flags, std::uint32_t width, std::uint32_t height) {
    Bytes payload = {flags, 0, 0, 0};
    put24(payload, width - 1);
    put24(payload, height - 1);
    return riff_chunk("VP8X", payload);
}

// The chunks of a simple (VP8 / VP8L) file, without its RIFF header.
Bytes image_chunks(const Bytes& simple) { return Bytes(simple.begin() + 12, simple.end()); }

// Frame offsets are stored halved, so x and y must be even. Sides are stored minus one, the
// duration is 100, and the chunks of a simple encoded file follow as the frame's image data.
Bytes anmf_chunk(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height, const Bytes& frame) {
    Bytes payload;
    put24(payload, x / 2);
    put24(payload, y / 2);
    put24(payload, width - 1);
    put24(payload, height - 1);
    put24(payload, 100);      // duration
    payload.push_back(0x02);  // no blending, no disposal
    const Bytes chunks = image_chunks(frame);
    payload.insert(payload.end(), chunks.begin(), chunks.end());
    return riff_chunk("ANMF", payload);
}

// width × height copies of one colour, packed RGBA.
Bytes flat_rgba(int width, int height, Rgba colour) {
    Bytes out;
    for (int i = 0; i < width * height; ++i) out.insert(out.end(), colour.begin(), colour.end());
    return out;
}

// ---- TIFF fixtures ------------------------------------------------------------------------------

struct TiffSpec {
    // Defaults to 8-bit RGB; `extra` lists the EXTRASAMPLES kinds, and one is needed for each
    // sample beyond the colour ones.
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 3, bits = 8, photometric = PHOTOMETRIC_RGB;
    std::vector<std::uint16_t> extra;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    Bytes data;  // rows of interleaved samples, 16-bit samples in the machine's order
};

// Builds the file through libtiff, because TIFFOpen needs a path, then reads it back. It uses one
// uncompressed strip holding every row, with samples interleaved. TIFFClose must run before
// read_file so that the directory and data are flushed.
Bytes write_tiff(const TiffSpec& spec) {
    TempDir dir;
    const auto path = dir / "fixture.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, spec.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spec.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, spec.orientation);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.height);
    if (!spec.extra.empty())
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(spec.extra.size()), spec.extra.data());
    // Row length in bytes. For example, 2 pixels × 3 samples × 16 bits / 8 = 12. The division
    // truncates, so only byte-multiple layouts such as 8 and 16 bits fit.
    const std::size_t stride = std::size_t{spec.width} * spec.samples * spec.bits / 8;
    // A copy, because TIFFWriteScanline takes a non-const buffer.
    Bytes data = spec.data;
    for (std::uint32_t y = 0; y < spec.height; ++y)
        EXPECT_EQ(TIFFWriteScanline(tif, data.data() + y * stride, y, 0), 1);
    TIFFClose(tif);
    return to_bytes(test_support::read_file(path));
}

// A little-endian 8-bit grey TIFF built by hand: the directory comes right after the header and
// the strip after the directory, with `data` as the strip (whatever its length).
Bytes crafted_tiff(std::uint32_t width, std::uint32_t height, const Bytes& data) {
    // Every entry has a count of 1 and a value that fits in the 4-byte field, so each is stored
    // inline. A SHORT value lies in the low two bytes, which put32 writes first in little-endian
    // order.
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    constexpr std::uint16_t SHORT = 3, LONG = 4;
    // Must match the length of `table`, since it sets both the count written to the file and the
    // strip offset.
    const std::uint32_t entries = 9;
    // Header 8 + count 2 + 9 entries × 12 + next-IFD offset 4 = 122, the strip's offset.
    const std::uint32_t strip_at = 8 + 2 + entries * 12 + 4;
    // The standard tags width, length, bits per sample 8, no compression, minimum-is-black
    // photometric, strip offset, one sample per pixel, rows per strip and strip byte count. The
    // byte count always claims width × height, whatever `data` holds, which is how the cut-strip
    // case comes about.
    const Entry table[] = {
        {256, LONG, width},         {257, LONG, height},    {258, SHORT, 8},
        {259, SHORT, 1},            {262, SHORT, 1},        {273, LONG, strip_at},
        {277, SHORT, 1},            {278, LONG, height},    {279, LONG, width * height},
    };
    // The little-endian header with the first directory at offset 8.
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    put16(out, entries);
    for (const auto& e : table) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, 1);
        put32(out, e.value);
    }
    // The next-IFD offset of 0 ends the directory chain; the strip follows directly.
    put32(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// ---- BMP fixtures -------------------------------------------------------------------------------

struct BmpSpec {
    // Positional initialisation in the tests follows this field order: width, height, bits,
    // header_size, compression, masks, palette, pixels.
    std::int32_t width = 0, height = 0;  // a negative height stores the rows top first
    std::uint16_t bits = 24;
    std::uint32_t header_size = 40;
    std::uint32_t compression = 0;
    std::array<std::uint32_t, 4> masks{};  // R, G, B, A for BI_BITFIELDS / V4 headers
    std::vector<Rgba> palette;
    Bytes pixels;  // the stored rows with their padding
};

// Always writes the 40-byte info layout. At 108 bytes or more it appends the four masks and the
// colour-space word, then zero-fills to header_size. Below that, compression 3 adds three mask
// words after the 40 bytes, and no alpha mask. The colours-used field is the palette size, and
// entries are stored BGR plus a reserved 0. The data offset is 14 + info + palette: 54 for a plain
// 24-bit file, 66 with three masks, 122 with a 108-byte header.
Bytes make_bmp(const BmpSpec& spec) {
    Bytes info;
    put32(info, spec.header_size);
    put32(info, static_cast<std::uint32_t>(spec.width));
    put32(info, static_cast<std::uint32_t>(spec.height));
    // One plane.
    put16(info, 1);
    put16(info, spec.bits);
    put32(info, spec.compression);
    put32(info, static_cast<std::uint32_t>(spec.pixels.size()));
    // The horizontal and vertical resolution fields, in pixels per metre.
    put32(info, 2835);
    put32(info, 2835);
    put32(info, static_cast<std::uint32_t>(spec.palette.size()));
    put32(info, 0);
    if (spec.header_size >= 108) {
        for (std::uint32_t mask : spec.masks) put32(info, mask);
        put32(info, 0x73524742);  // "sRGB"
        info.resize(spec.header_size, 0);
    } else if (spec.compression == 3) {
        for (int i = 0; i < 3; ++i) put32(info, spec.masks[static_cast<std::size_t>(i)]);
    }
    Bytes palette;
    for (const Rgba& entry : spec.palette) palette.insert(palette.end(), {entry[2], entry[1], entry[0], 0});
    const std::uint32_t offset = static_cast<std::uint32_t>(14 + info.size() + palette.size());
    Bytes out = {'B', 'M'};
    // The file-size field is the whole file: headers, palette and pixels.
    put32(out, offset + static_cast<std::uint32_t>(spec.pixels.size()));
    put32(out, 0);
    put32(out, offset);
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), palette.begin(), palette.end());
    out.insert(out.end(), spec.pixels.begin(), spec.pixels.end());
    return out;
}

// ---- loading helpers ----------------------------------------------------------------------------

struct Loaded {
    // Both results of the same file side by side; each error is the message a user would see.
    std::expected<LoadedImage, std::string> loaded;
    std::expected<ImageInfo, std::string> probed;
};

// Each call overwrites `name` inside `dir`, so the loops reuse one file name per case. The
// extension decides which decoder runs.
Loaded load_and_probe(const TempDir& dir, const char* name, const Bytes& bytes) {
    const auto path = dir / name;
    write_file(path, bytes);
    return {load_image(path), probe_image(path)};
}

template <class Fn>
auto with_file(const Bytes& bytes, Fn fn) {
    TempDir dir;
    const auto path = dir / "stream";
    write_file(path, bytes);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    auto result = fn(file);
    std::fclose(file);
    return result;
}

// A 4 x 3 frame with every pixel told apart (index = (x + y) % 4), for the sweeps below.
GifFrameSpec gif_frame_4x3() {
    // For example, row 1 reads 1 2 3 0, so each of the four palette colours appears in every row.
    GifFrameSpec frame{0, 0, 4, 3, {}, NO_TRANSPARENT_COLOR, false, {}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) frame.rows.push_back(static_cast<GifPixelType>((x + y) % 4));
    return frame;
}

// Pixel i gets red i × 20, green 255 − i × 10 and blue i × 7 + 3; for example, i = 2 gives (40,
// 235, 17). The uint8 casts wrap, so red wraps from i = 13 on, as happens in the 16 × 16 damaged
// file.
Bytes numbered_rgba(int width, int height, std::uint8_t alpha) {
    Bytes out;
    for (int i = 0; i < width * height; ++i)
        out.insert(out.end(), {static_cast<std::uint8_t>(i * 20), static_cast<std::uint8_t>(255 - i * 10),
                               static_cast<std::uint8_t>(i * 7 + 3), alpha});
    return out;
}

}  // namespace

// ---- GIF ----------------------------------------------------------------------------------------

TEST(GifDecoder, FirstFrameOnATransparentScreen) {
    // Only the first frame paints. Its 3 × 3 block starts at (2, 1), so only columns 2–3 of rows
    // 1–2 land on screen. Pixels outside it are (0, 0, 0, 0) rather than the background colour.
    // The second frame still counts towards `frames`.
    TempDir dir;
    // 4 x 3 screen; the frame covers columns 2.. and rows 1.. and reaches past both edges.
    GifFrameSpec frame{2, 1, 3, 3, {1, 2, 3, /**/ 0, 1, 2, /**/ 3, 3, 3}, 0, false, {}};
    GifFrameSpec second{0, 0, 4, 3, std::vector<GifPixelType>(12, 3), NO_TRANSPARENT_COLOR, false, {}};
    // The frame's second row {0, 1, 2} lands at x = 2..4, so x = 2 gets the transparent index 0
    // and x = 3 gets red.
    const auto [loaded, probed] = load_and_probe(dir, "offset.gif", make_gif(4, 3, PALETTE, {frame, second}));
    ASSERT_TRUE(loaded) << loaded.error();
    const Rgba8Image& image = loaded->image;
    ASSERT_EQ(image.width, 4u);
    ASSERT_EQ(image.height, 3u);
    EXPECT_TRUE(loaded->has_alpha);
    EXPECT_EQ(loaded->frames, 2u);
    EXPECT_EQ(loaded->format, "gif");
    const Rgba clear{0, 0, 0, 0}, red{255, 0, 0, 255}, green{0, 255, 0, 255};
    const Rgba want[3][4] = {
        {clear, clear, clear, clear},
        {clear, clear, red, green},
        {clear, clear, clear /* transparent index 0 */, red},
    };
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(pixel_at(image, x, y), want[y][x]) << x << "," << y;
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ(probed->width, 4u);
    EXPECT_EQ(probed->height, 3u);
    EXPECT_TRUE(probed->has_alpha);
    EXPECT_EQ(probed->frames, 2u);
}

TEST(GifDecoder, InterlacedRowsLocalColoursAndOpaqueFrames) {
    TempDir dir;
    // Nine rows of one pixel stored in interlace order: passes 0, 8 | 4 | 2, 6 | 1, 3, 5, 7.
    // Row y holds index y % 4, so the decoded column reads 0 1 2 3 0 1 2 3 0.
    GifFrameSpec interlaced{0, 0, 1, 9, {0, 0, 0, 2, 2, 1, 3, 1, 3}, NO_TRANSPARENT_COLOR, true, {}};
    const auto [loaded, probed] = load_and_probe(dir, "interlaced.gif", make_gif(1, 9, PALETTE, {interlaced}));
    ASSERT_TRUE(loaded) << loaded.error();
    // Each decoded row y should carry PALETTE[y % 4], opaque.
    for (std::uint32_t y = 0; y < 9; ++y) {
        const GifColorType& c = PALETTE[y % 4];
        EXPECT_EQ(pixel_at(loaded->image, 0, y), (Rgba{c.Red, c.Green, c.Blue, 255})) << y;
    }
    EXPECT_EQ(loaded->frames, 1u);
    EXPECT_TRUE(loaded->has_alpha);  // GIF decodes to RGBA even when every pixel is opaque

    // A local colour map wins over the global one; without any map the frame cannot be painted.
    const std::vector<GifColorType> local = {{10, 20, 30}, {40, 50, 60}};
    // Indices {1, 0} pick the local entries in reverse, so both pixels prove the local map was
    // used, not the global PALETTE.
    const auto with_local =
        load_and_probe(dir, "local.gif", make_gif(2, 1, PALETTE, {{0, 0, 2, 1, {1, 0}, -1, false, local}}));
    ASSERT_TRUE(with_local.loaded) << with_local.loaded.error();
    EXPECT_EQ(with_local.loaded->image.pixels, rgba_bytes({{40, 50, 60, 255}, {10, 20, 30, 255}}));
    // Without any map: drop the global table (two colours, six bytes) and its flag.
    Bytes mapless = make_gif(2, 1, {{0, 0, 0}, {255, 255, 255}}, {{0, 0, 2, 1, {1, 0}, -1, false, {}}});
    // Byte 10 is the screen descriptor's packed field, after 6 signature and 4 size bytes, and bit
    // 7 is its global-table flag. The table starts at byte 13, after the packed, background and
    // aspect bytes, and two colours × 3 = 6 bytes occupy bytes 13 through 18.
    mapless[10] &= 0x7F;
    mapless.erase(mapless.begin() + 13, mapless.begin() + 19);
    const auto no_map = load_and_probe(dir, "nomap.gif", mapless);
    // Loading needs a colour map and fails with detail-prefixed text, while probing reads only the
    // screen and succeeds.
    ASSERT_FALSE(no_map.loaded);
    EXPECT_TRUE(no_map.loaded.error().starts_with(DETAIL)) << no_map.loaded.error();
    ASSERT_TRUE(no_map.probed) << no_map.probed.error();
}

TEST(GifDecoder, ScreenSizeTestsAndDamage) {
    TempDir dir;
    const Bytes good = make_gif(4, 3, PALETTE, {gif_frame_4x3()});
    // Patches the little-endian screen width at bytes 6–7 and height at 8–9 of an otherwise valid
    // file.
    const auto screen = [&](std::uint16_t width, std::uint16_t height) {
        Bytes bytes = good;
        bytes[6] = static_cast<std::uint8_t>(width), bytes[7] = static_cast<std::uint8_t>(width >> 8);
        bytes[8] = static_cast<std::uint8_t>(height), bytes[9] = static_cast<std::uint8_t>(height >> 8);
        return bytes;
    };
    // The size check refuses 65535 × 65535 in the probe as well as the load, before any pixel data
    // is read.
    const auto huge = load_and_probe(dir, "huge.gif", screen(65535, 65535));
    ASSERT_FALSE(huge.probed);
    EXPECT_EQ(huge.probed.error(), MSG_IMAGE_TOO_LARGE);
    ASSERT_FALSE(huge.loaded);
    EXPECT_EQ(huge.loaded.error(), MSG_IMAGE_TOO_LARGE);
    const auto empty = load_and_probe(dir, "empty.gif", screen(0, 0));
    ASSERT_FALSE(empty.probed);
    EXPECT_EQ(empty.probed.error(), MSG_UNREADABLE_IMAGE);

    // Cut inside the image data: the screen descriptor probes fine, the frame does not load.
    const auto cut = load_and_probe(dir, "cut.gif", prefix(good, good.size() - 4));
    ASSERT_TRUE(cut.probed) << cut.probed.error();
    EXPECT_EQ(cut.probed->width, 4u);
    ASSERT_FALSE(cut.loaded);
    EXPECT_EQ(cut.loaded.error(), MSG_IMAGE_DAMAGED);

    // A header without any frame.
    const auto frameless = load_and_probe(dir, "frameless.gif", make_gif(4, 3, PALETTE, {}));
    ASSERT_FALSE(frameless.loaded);
    EXPECT_EQ(frameless.loaded.error(), MSG_IMAGE_DAMAGED);
}

// ---- WebP ---------------------------------------------------------------------------------------

TEST(WebPDecoder, LosslessLossyAndAlpha) {
    TempDir dir;
    // The same numbered pixels with alpha 128 or 255, so the alpha flag is checked both ways.
    const Bytes translucent = numbered_rgba(3, 2, 128);
    const Bytes opaque = numbered_rgba(3, 2, 255);
    struct Case {
        const char* name;
        Bytes file;
        // Refers to `translucent` or `opaque`, which outlive `cases`.
        const Bytes& want;
        // Lossy coding shifts colours, so 40 levels are allowed there; lossless cases must match
        // exactly.
        int tolerance;  // for R, G and B; alpha is always exact
        bool has_alpha;
    };
    const Case cases[] = {
        {"lossless with alpha", webp_encoded(translucent, 3, 2, true), translucent, 0, true},
        {"lossless opaque", webp_encoded(opaque, 3, 2, true), opaque, 0, false},
        {"lossy with alpha", webp_encoded(translucent, 3, 2, false, 100), translucent, 40, true},
        {"lossy opaque", webp_encoded(opaque, 3, 2, false, 100), opaque, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [loaded, probed] = load_and_probe(dir, "image.webp", c.file);
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_EQ(loaded->image.width, 3u);
        ASSERT_EQ(loaded->image.height, 2u);
        EXPECT_EQ(loaded->has_alpha, c.has_alpha);
        EXPECT_EQ(loaded->format, "webp");
        // Walks the 3 × 2 image row-major: i = 4 is (1, 1) and takes want bytes 16..19.
        for (std::uint32_t i = 0; i < 6; ++i) {
            const Rgba got = pixel_at(loaded->image, i % 3, i / 3);
            const Rgba want{c.want[i * 4], c.want[i * 4 + 1], c.want[i * 4 + 2], c.want[i * 4 + 3]};
            EXPECT_TRUE(near(got, want, c.tolerance)) << i;
            EXPECT_EQ(got[3], want[3]) << i;
        }
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->width, 3u);
        EXPECT_EQ(probed->height, 2u);
        EXPECT_EQ(probed->has_alpha, c.has_alpha);
    }
}

TEST(WebPDecoder, ExtendedFileWithProfileAndExifOrientation) {
    // VP8X with a large ICC profile before the image data and the orientation in an EXIF chunk
    // behind it: the probe steps over the profile and finds the orientation.
    const Bytes rgba = numbered_rgba(3, 2, 255);
    // Flags 0x20 and 0x08 announce the profile and the EXIF chunk. The 20001-byte profile has odd
    // length and so gets a pad byte. Orientation 6 should make the probed size 2 × 3, while
    // source_width and source_height stay 3 × 2.
    const Bytes file = riff_file({vp8x_chunk(0x20 | 0x08, 3, 2), riff_chunk("ICCP", Bytes(20001, 0x5A)),
                                  image_chunks(webp_encoded(rgba, 3, 2, true)),
                                  riff_chunk("EXIF", exif_orientation_block(6))});
    TempDir dir;
    const auto [loaded, probed] = load_and_probe(dir, "turned.webp", file);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->source_width, 3u);
    EXPECT_EQ(loaded->source_height, 2u);
    EXPECT_EQ(loaded->image, apply_orientation(Rgba8Image{3, 2, rgba}, 6));
    EXPECT_FALSE(loaded->has_alpha);
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ(probed->width, 2u);
    EXPECT_EQ(probed->height, 3u);

    // The same chunks without the EXIF flag: the chunk is not looked for.
    Bytes unflagged = file;
    // Offset 20 holds the VP8X flags. Keeping only 0x20 clears the EXIF bit, so the size stays 3
    // wide in both load and probe.
    unflagged[20] = 0x20;
    const auto plain = load_and_probe(dir, "plain.webp", unflagged);
    ASSERT_TRUE(plain.loaded) << plain.loaded.error();
    EXPECT_EQ(plain.loaded->image.width, 3u);
    ASSERT_TRUE(plain.probed) << plain.probed.error();
    EXPECT_EQ(plain.probed->width, 3u);
}

TEST(WebPDecoder, AnimationGivesItsFirstFrameOnTheCanvas) {
    // Canvas 4 x 3; frame 1 is a 2 x 2 green square at (2, 0), frame 2 fills the canvas red.
    const Bytes green = flat_rgba(2, 2, {0, 255, 0, 255});
    const Bytes red = flat_rgba(4, 3, {255, 0, 0, 255});
    Bytes anim_payload = {255, 255, 255, 255, 0, 0};  // opaque white background, loop forever
    // Flags 0x02 and 0x10 mark an animation with alpha. Frame 1 covers columns 2–3 of rows 0–1,
    // and the red frame 2 must not show.
    const Bytes file = riff_file({vp8x_chunk(0x02 | 0x10, 4, 3), riff_chunk("ANIM", anim_payload),
                                  anmf_chunk(2, 0, 2, 2, webp_encoded(green, 2, 2, true)),
                                  anmf_chunk(0, 0, 4, 3, webp_encoded(red, 4, 3, true))});
    TempDir dir;
    const auto [loaded, probed] = load_and_probe(dir, "anim.webp", file);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->image.width, 4u);
    ASSERT_EQ(loaded->image.height, 3u);
    EXPECT_TRUE(loaded->has_alpha);
    EXPECT_EQ(loaded->frames, 1u);  // frames are counted for GIF only
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            // Outside the first frame the canvas stays fully transparent, not the white background
            // of the ANIM chunk.
            const Rgba want = x >= 2 && y < 2 ? Rgba{0, 255, 0, 255} : Rgba{0, 0, 0, 0};
            EXPECT_EQ(pixel_at(loaded->image, x, y), want) << x << "," << y;
        }
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ(probed->width, 4u);
    EXPECT_EQ(probed->height, 3u);
    EXPECT_TRUE(probed->has_alpha);

    // Cut inside the second frame: the header probes, the animation does not decode.
    const auto cut = load_and_probe(dir, "cut.webp", prefix(file, file.size() - 5));
    ASSERT_TRUE(cut.probed) << cut.probed.error();
    ASSERT_FALSE(cut.loaded);
    EXPECT_EQ(cut.loaded.error(), MSG_IMAGE_DAMAGED);
}

TEST(WebPDecoder, ContainerAndHeaderFailures) {
    TempDir dir;
    // The first bytes of a JFIF file.
    const Bytes jpeg_start = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    // The direct header reader keeps the container library's text, which lists the first four
    // bytes in decimal (0xFF = 255, 0xD8 = 216, 0xE0 = 224).
    const auto header = with_file(jpeg_start, [](std::FILE* f) { return webp_read_header(f); });
    ASSERT_FALSE(header);
    EXPECT_NE(header.error().find("Invalid RIFF signature: [255, 216, 255, 224]"), std::string::npos)
        << header.error();
    // Through load_image and probe_image the same file becomes the generic damaged message.
    const auto jpeg = load_and_probe(dir, "photo.webp", jpeg_start);
    ASSERT_FALSE(jpeg.loaded);
    EXPECT_EQ(jpeg.loaded.error(), MSG_IMAGE_DAMAGED);
    ASSERT_FALSE(jpeg.probed);
    EXPECT_EQ(jpeg.probed.error(), MSG_IMAGE_DAMAGED);

    // A lossless header claiming 16384 x 16383 (14-bit sides less one, alpha, version 0).
    Bytes vp8l = {0x2F};
    // Width − 1 = 16383 in bits 0–13 and height − 1 = 16382 in bits 14–27 give 16384 × 16383. The
    // alpha bit is bit 28, and the version bits stay 0.
    const std::uint32_t bits = 16383u | (16382u << 14) | (1u << 28);
    put32(vp8l, bits);
    // Zero padding so the chunk is long enough for the header to be read.
    vp8l.resize(32, 0);
    const auto huge = load_and_probe(dir, "huge.webp", riff_file({riff_chunk("VP8L", vp8l)}));
    ASSERT_FALSE(huge.probed);
    EXPECT_EQ(huge.probed.error(), MSG_IMAGE_TOO_LARGE);
    ASSERT_FALSE(huge.loaded);
    EXPECT_EQ(huge.loaded.error(), MSG_IMAGE_TOO_LARGE);

    // Damaged pixel data behind a sound header probes fine but does not load.
    Bytes damaged = webp_encoded(numbered_rgba(16, 16, 200), 16, 16, true);
    // The first 25 bytes hold the RIFF header (12), the VP8L chunk header (8), and the signature
    // plus size bits (5). Overwriting from byte 30 on leaves the 16 × 16 header intact and ruins
    // the pixel data.
    for (std::size_t i = 30; i < damaged.size(); ++i) damaged[i] = 0xFF;
    const auto bad = load_and_probe(dir, "damaged.webp", damaged);
    ASSERT_TRUE(bad.probed) << bad.probed.error();
    EXPECT_EQ(bad.probed->width, 16u);
    ASSERT_FALSE(bad.loaded);
    EXPECT_EQ(bad.loaded.error(), MSG_IMAGE_DAMAGED);
}

// ---- TIFF ---------------------------------------------------------------------------------------

TEST(TiffDecoder, SampleLayoutsAndStraightAlpha) {
    // memcpy keeps the machine's byte order, which TiffSpec::data expects and libtiff writes as
    // the file's order.
    Bytes rgb16;
    for (std::uint16_t v : {0xAB12, 0x0001, 0xFFFF, 0x8000, 0x7F00, 0x0100}) {
        std::uint8_t raw[2];
        std::memcpy(raw, &v, 2);
        rgb16.insert(rgb16.end(), raw, raw + 2);
    }
    struct Case {
        const char* name;
        TiffSpec spec;
        Bytes want;  // RGBA of the pixels
        int tolerance;
        bool has_alpha;
    };
    // Positional fields: width, height, samples, bits, photometric, extra samples, orientation,
    // data.
    const Case cases[] = {
        {"RGB", {2, 1, 3, 8, PHOTOMETRIC_RGB, {}, 1, {1, 2, 3, 250, 251, 252}},
         rgba_bytes({{1, 2, 3, 255}, {250, 251, 252, 255}}), 0, false},
        {"grey", {2, 1, 1, 8, PHOTOMETRIC_MINISBLACK, {}, 1, {7, 200}},
         rgba_bytes({{7, 7, 7, 255}, {200, 200, 200, 255}}), 0, false},
        {"16-bit RGB", {2, 1, 3, 16, PHOTOMETRIC_RGB, {}, 1, rgb16},
         rgba_bytes({{0xAB, 0x00, 0xFF, 255}, {0x80, 0x7F, 0x01, 255}}), 1, false},
        {"RGB + unassociated alpha",
         {2, 1, 4, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}, 1, {200, 100, 50, 128, 9, 8, 7, 255}},
         rgba_bytes({{200, 100, 50, 128}, {9, 8, 7, 255}}), 1, true},
        {"RGB + associated alpha",
         {2, 1, 4, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_ASSOCALPHA}, 1, {100, 50, 25, 128, 0, 0, 0, 0}},
         rgba_bytes({{199, 100, 50, 128}, {0, 0, 0, 0}}), 1, true},
        {"grey + unassociated alpha",
         {2, 1, 2, 8, PHOTOMETRIC_MINISBLACK, {EXTRASAMPLE_UNASSALPHA}, 1, {200, 128, 10, 255}},
         rgba_bytes({{200, 200, 200, 128}, {10, 10, 10, 255}}), 0, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [loaded, probed] = load_and_probe(dir, "image.tiff", write_tiff(c.spec));
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_EQ(loaded->image.width, 2u);
        ASSERT_EQ(loaded->image.height, 1u);
        EXPECT_EQ(loaded->has_alpha, c.has_alpha);
        EXPECT_EQ(loaded->format, "tiff");
        for (std::uint32_t x = 0; x < 2; ++x) {
            const Rgba want{c.want[x * 4], c.want[x * 4 + 1], c.want[x * 4 + 2], c.want[x * 4 + 3]};
            EXPECT_TRUE(near(pixel_at(loaded->image, x, 0), want, c.tolerance)) << x;
        }
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->has_alpha, c.has_alpha);
    }
}

TEST(TiffDecoder, OrientationTagIsAppliedOnceByTheCaller) {
    // Stored 4 x 2, pixel (x, y) red = x + 4y.
    Bytes stored;
    // Red = x + 4y, so each decoded position shows which stored pixel it came from.
    for (std::uint8_t i = 0; i < 8; ++i) stored.insert(stored.end(), {i, 0, 0});
    Rgba8Image as_stored{4, 2, {}};
    for (std::uint8_t i = 0; i < 8; ++i) as_stored.pixels.insert(as_stored.pixels.end(), {i, 0, 0, 255});
    TempDir dir;
    for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        // The orientation tag is written into the file, and the loader should apply it exactly
        // once, matching apply_orientation of the stored image.
        TiffSpec spec{4, 2, 3, 8, PHOTOMETRIC_RGB, {}, orientation, stored};
        const auto [loaded, probed] = load_and_probe(dir, "turned.tif", write_tiff(spec));
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->source_width, 4u);
        EXPECT_EQ(loaded->source_height, 2u);
        EXPECT_EQ(loaded->image, apply_orientation(as_stored, orientation));
        ASSERT_TRUE(probed) << probed.error();
        // Orientations 5 to 8 swap the sides, so the probe reports 2 wide.
        EXPECT_EQ(probed->width, orientation >= 5 ? 2u : 4u);
        if (orientation == 6) {
            // Rotated a quarter turn clockwise: the stored bottom-left corner is now top-left.
            ASSERT_EQ(loaded->image.width, 2u);
            ASSERT_EQ(loaded->image.height, 4u);
            // Decoded (0, 0) holds stored (0, 1), red 4; decoded (1, 3) holds stored (3, 0), red
            // 3.
            EXPECT_EQ(pixel_at(loaded->image, 0, 0)[0], 4);
            EXPECT_EQ(pixel_at(loaded->image, 1, 0)[0], 0);
            EXPECT_EQ(pixel_at(loaded->image, 0, 3)[0], 7);
            EXPECT_EQ(pixel_at(loaded->image, 1, 3)[0], 3);
        }
    }
}

TEST(TiffDecoder, HeaderSizeTestsAndDamagedStrips) {
    TempDir dir;
    // No strip data at all: the size check on the directory rejects 16384 × 16383 before any strip
    // is read.
    const auto huge = load_and_probe(dir, "huge.tif", crafted_tiff(16384, 16383, {}));
    ASSERT_FALSE(huge.probed);
    EXPECT_EQ(huge.probed.error(), MSG_IMAGE_TOO_LARGE);
    ASSERT_FALSE(huge.loaded);
    EXPECT_EQ(huge.loaded.error(), MSG_IMAGE_TOO_LARGE);

    Bytes strip(64);
    for (std::size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<std::uint8_t>(i * 4);
    const auto whole = load_and_probe(dir, "whole.tif", crafted_tiff(8, 8, strip));
    ASSERT_TRUE(whole.loaded) << whole.loaded.error();
    // Pixel (7, 7) is strip byte 63, and 63 × 4 = 252.
    EXPECT_EQ(pixel_at(whole.loaded->image, 7, 7), (Rgba{252, 252, 252, 255}));

    // The directory is whole, the strip is cut short: probing passes, loading fails.
    const auto cut = load_and_probe(dir, "cut.tif", crafted_tiff(8, 8, prefix(strip, 40)));
    ASSERT_TRUE(cut.probed) << cut.probed.error();
    EXPECT_EQ(cut.probed->width, 8u);
    EXPECT_FALSE(cut.probed->has_alpha);
    ASSERT_FALSE(cut.loaded);
    EXPECT_EQ(cut.loaded.error(), MSG_IMAGE_DAMAGED);

    // libtiff's own text reaches the message of a file it rejects, and nothing is printed.
    const Bytes garbage = {'I', 'I', 42, 0, 8, 0, 0, 0, 'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'};
    // Standard error is captured across a header read and a full load, so any message libtiff
    // writes to the terminal would make the comparison fail.
    testing::internal::CaptureStderr();
    const auto text = with_file(garbage, [](std::FILE* f) { return tiff_read_header(f); });
    const auto cut_again = load_image(dir / "cut.tif");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(cut_again);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("Format error decoding Tiff: ")) << text.error();
    // Text must follow the prefix, which means libtiff's own message was appended.
    EXPECT_GT(text.error().size(), std::string_view("Format error decoding Tiff: ").size());
}

// ---- BMP ----------------------------------------------------------------------------------------

TEST(BmpDecoder, BitDepthsRowOrderAndAlpha) {
    // 24-bit 2 x 2, bottom row first, each row padded to 8 bytes.
    const Bytes bottom_up = {3, 2, 1, 6, 5, 4, 0, 0, /**/ 30, 20, 10, 60, 50, 40, 0, 0};
    // 32-bit with an alpha mask in a V4 header, top row first (negative height).
    const Bytes bgra = {3, 2, 1, 128, 6, 5, 4, 0, /**/ 30, 20, 10, 255, 60, 50, 40, 1};
    // 32-bit without masks and a fourth byte of 0 everywhere: taken as opaque.
    const Bytes bgrx = {3, 2, 1, 0, 6, 5, 4, 0, /**/ 30, 20, 10, 0, 60, 50, 40, 0};
    // 8-bit palette, rows padded to 4 bytes.
    const Bytes indexed = {1, 0, 0, 0, /**/ 0, 1, 0, 0};
    // The masks written into the 108-byte header for the top-down case, alpha in the top byte.
    const std::array<std::uint32_t, 4> argb = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    struct Case {
        const char* name;
        BmpSpec spec;
        Bytes want;  // top row first
        bool has_alpha;
    };
    // Rows are stored bottom first unless the height is negative, so the second stored row of
    // `bottom_up` is the top row of `want`. The palette case works the same way: stored row {1, 0}
    // is the bottom.
    const Case cases[] = {
        {"24-bit bottom-up", {2, 2, 24, 40, 0, {}, {}, bottom_up},
         rgba_bytes({{10, 20, 30, 255}, {40, 50, 60, 255}, {1, 2, 3, 255}, {4, 5, 6, 255}}), false},
        {"32-bit with alpha mask, top-down", {2, -2, 32, 108, 3, argb, {}, bgra},
         rgba_bytes({{1, 2, 3, 128}, {4, 5, 6, 0}, {10, 20, 30, 255}, {40, 50, 60, 1}}), true},
        {"32-bit without masks", {2, 2, 32, 40, 0, {}, {}, bgrx},
         rgba_bytes({{10, 20, 30, 255}, {40, 50, 60, 255}, {1, 2, 3, 255}, {4, 5, 6, 255}}), true},
        {"8-bit palette", {2, 2, 8, 40, 0, {}, {{200, 0, 0, 0}, {0, 0, 200, 0}}, indexed},
         rgba_bytes({{200, 0, 0, 255}, {0, 0, 200, 255}, {0, 0, 200, 255}, {200, 0, 0, 255}}), false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [loaded, probed] = load_and_probe(dir, "image.bmp", make_bmp(c.spec));
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->image.width, 2u);
        EXPECT_EQ(loaded->image.height, 2u);
        EXPECT_EQ(loaded->image.pixels, c.want);
        EXPECT_EQ(loaded->has_alpha, c.has_alpha);
        EXPECT_EQ(loaded->format, "bmp");
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->width, 2u);
        EXPECT_EQ(probed->height, 2u);
        EXPECT_EQ(probed->has_alpha, c.has_alpha);
    }
}

TEST(BmpDecoder, HeaderSizeTestsAndShortPixelData) {
    TempDir dir;
    // The probe refuses the size from the header alone; the file carries no pixel data.
    const auto huge = load_and_probe(dir, "huge.bmp", make_bmp({16384, 16383, 24, 40, 0, {}, {}, {}}));
    ASSERT_FALSE(huge.probed);
    EXPECT_EQ(huge.probed.error(), MSG_IMAGE_TOO_LARGE);
    ASSERT_FALSE(huge.loaded);
    EXPECT_EQ(huge.loaded.error(), MSG_IMAGE_TOO_LARGE);
    // A negative height is measured by its magnitude, so 16383 top-down rows are refused the same
    // way.
    const auto tall = load_and_probe(dir, "tall.bmp", make_bmp({16384, -16383, 24, 40, 0, {}, {}, {}}));
    ASSERT_FALSE(tall.probed);
    EXPECT_EQ(tall.probed.error(), MSG_IMAGE_TOO_LARGE);
    // A zero width is unreadable rather than too large.
    const auto zero = load_and_probe(dir, "zero.bmp", make_bmp({0, 5, 24, 40, 0, {}, {}, {}}));
    ASSERT_FALSE(zero.probed);
    EXPECT_EQ(zero.probed.error(), MSG_UNREADABLE_IMAGE);

    // 4 x 4 at 24 bits (no row padding) with the last row missing: the header probes, the
    // pixels do not load.
    const Bytes rows(48, 0x40);
    // 4 pixels × 3 bytes = 12 per row, already a multiple of 4, so the 36 bytes hold exactly three
    // of the four rows.
    const auto cut = load_and_probe(dir, "cut.bmp", make_bmp({4, 4, 24, 40, 0, {}, {}, prefix(rows, 36)}));
    ASSERT_TRUE(cut.probed) << cut.probed.error();
    EXPECT_EQ(cut.probed->width, 4u);
    ASSERT_FALSE(cut.loaded);
    EXPECT_EQ(cut.loaded.error(), MSG_IMAGE_DAMAGED);

    // Run-length compression is refused with the decoder's text.
    const auto rle = load_and_probe(dir, "rle.bmp", make_bmp({2, 2, 8, 40, 1, {}, {{1, 2, 3, 0}}, {2, 0, 0, 1}}));
    ASSERT_FALSE(rle.loaded);
    EXPECT_TRUE(rle.loaded.error().starts_with(DETAIL)) << rle.loaded.error();
    EXPECT_NE(rle.loaded.error().find("Bmp"), std::string::npos) << rle.loaded.error();
}

// ---- every format ---------------------------------------------------------------------------------

struct FormatFixture {
    const char* name;  // file name, the extension picks the decoder
    Bytes bytes;
    // 0 means every proper prefix must fail to load.
    std::size_t loads_from;  // a prefix at least this long may still load (a GIF needs no trailer)
};

// One small valid file per format. The TIFF strip is 4 × 3 × 3 = 36 bytes, and the BMP holds 48
// pixel bytes behind its 54-byte headers.
std::vector<FormatFixture> format_fixtures() {
    const Bytes rows(48, 0x40);
    return {
        {"a.gif", make_gif(4, 3, PALETTE, {gif_frame_4x3()}), 0},
        {"a.webp", webp_encoded(numbered_rgba(4, 3, 200), 4, 3, true), 0},
        {"a.tif", write_tiff({4, 3, 3, 8, PHOTOMETRIC_RGB, {}, 1, Bytes(36, 9)}), 0},
        {"a.bmp", make_bmp({4, 4, 24, 40, 0, {}, {}, rows}), 0},
    };
}

TEST(CodecRobustness, EveryTruncationFailsWithAMessage) {
    TempDir dir;
    // Taken by copy so that the GIF fixture's loads_from can be changed below.
    for (auto fixture : format_fixtures()) {
        SCOPED_TRACE(fixture.name);
        // Only the trailer byte may be missing from a GIF that still loads; any shorter prefix
        // must fail.
        if (std::string_view(fixture.name).ends_with(".gif")) fixture.loads_from = fixture.bytes.size() - 1;
        const auto path = dir / fixture.name;
        write_file(path, fixture.bytes);
        // The whole file must load first, or failures of its prefixes would prove nothing.
        ASSERT_TRUE(load_image(path)) << load_image(path).error();
        for (std::size_t length = 0; length < fixture.bytes.size(); ++length) {
            SCOPED_TRACE(length);
            write_file(path, prefix(fixture.bytes, length));
            const auto loaded = load_image(path);
            const auto probed = probe_image(path);
            // Prefixes at or past loads_from may load or fail; either way, any failure must come
            // with a non-empty message.
            if (fixture.loads_from == 0 || length < fixture.loads_from) {
                ASSERT_FALSE(loaded);
            }
            if (!loaded) {
                EXPECT_FALSE(loaded.error().empty());
            }
            if (!probed) {
                EXPECT_FALSE(probed.error().empty());
            }
        }
    }
}

// Sets each byte in turn to 0x00, 0x7F and 0xFF. A load that succeeds must return a buffer of
// exactly width × height × 4 bytes. A failure must carry a message. When load and probe both
// succeed, they must agree on the size.
TEST(CodecRobustness, CorruptBytesLoadOrFailCleanly) {
    TempDir dir;
    for (const auto& fixture : format_fixtures()) {
        SCOPED_TRACE(fixture.name);
        const auto path = dir / fixture.name;
        for (std::size_t at = 0; at < fixture.bytes.size(); ++at) {
            for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
                Bytes bytes = fixture.bytes;
                bytes[at] = value;
                write_file(path, bytes);
                const auto loaded = load_image(path);
                const auto probed = probe_image(path);
                if (loaded) {
                    EXPECT_EQ(loaded->image.pixels.size(), std::size_t{loaded->image.width} * loaded->image.height * 4);
                } else {
                    EXPECT_FALSE(loaded.error().empty());
                }
                if (loaded && probed) {
                    EXPECT_EQ(probed->width, loaded->image.width) << at;
                    EXPECT_EQ(probed->height, loaded->image.height) << at;
                }
            }
        }
    }
}

TEST(CodecRobustness, ContentOfAnotherFormatFailsInTheHintedDecoder) {
    TempDir dir;
    // An 8-byte PNG signature and a 1 × 1 IHDR chunk, enough to be recognised but not decodable by
    // any of the four decoders.
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                       0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1F, 0x15, 0xC4, 0x89};
    for (const char* name : {"png.gif", "png.webp", "png.tif", "png.bmp"}) {
        SCOPED_TRACE(name);
        const auto [loaded, probed] = load_and_probe(dir, name, png);
        ASSERT_FALSE(loaded);
        ASSERT_FALSE(probed);
        // Loading and probing must refuse with the same text, so the extension alone picks the
        // decoder both times.
        EXPECT_EQ(loaded.error(), probed.error());
        EXPECT_FALSE(loaded.error().empty());
    }
    // The WebP decoder maps a bad container signature to the generic damaged message.
    EXPECT_EQ(load_and_probe(dir, "png2.webp", png).loaded.error(), MSG_IMAGE_DAMAGED);
}
