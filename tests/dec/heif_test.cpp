#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libheif/heif.h>

#include "dec/heif.h"
#include "image/messages.h"
#include "support.h"

namespace {

using test_support::pixel_at;
using test_support::Rgba;
using test_support::rgba_near;
using test_support::TempDir;
using test_support::write_file;
using namespace std::string_literals;

// ---- a HEIF container built by hand ---------------------------------------------------------

std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

std::string box(std::string_view type, const std::string& payload) {
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) + payload;
}
std::string full_box(std::string_view type, std::uint8_t version, const std::string& payload) {
    return box(type, std::string(1, static_cast<char>(version)) + std::string(3, '\0') + payload);
}

// The codec configuration property of an item type, with no parameter sets.
std::string codec_config(std::string_view item_type) {
    if (item_type == "av01") return box("av1C", "\x81\x00\x0C\x00"s);
    std::string hvcc(23, '\0');
    hvcc[0] = 1;                          // configurationVersion
    hvcc[1] = 1;                          // Main profile
    hvcc[16] = static_cast<char>(0xFD);   // 4:2:0
    hvcc[17] = static_cast<char>(0xF8);   // 8-bit luma
    hvcc[18] = static_cast<char>(0xF8);   // 8-bit chroma
    return box("hvcC", hvcc);             // last byte: no NAL arrays
}

// One primary image item of this type and size whose coded data is garbage.
std::string heif_container(std::uint32_t width, std::uint32_t height, std::string_view item_type = "hvc1") {
    const std::string ftyp = box("ftyp", "heic" + be32(0) + "mif1heic");
    // A length-prefixed NAL unit, or a padding OBU, of random bytes.
    const std::string data = item_type == "av01" ? "\x7A\x06\xAF\x13\x5C\x42\x99\x01"s
                                                 : "\x00\x00\x00\x06\x26\x01\xAF\x13\x5C\x42"s;
    auto meta_with_offset = [&](std::uint32_t offset) {
        const std::string hdlr = full_box("hdlr", 0, be32(0) + "pict" + be32(0) + be32(0) + be32(0) + '\0');
        const std::string pitm = full_box("pitm", 0, be16(1));
        const std::string iloc = full_box("iloc", 0, "\x44\x00"s + be16(1) + be16(1) + be16(0) + be16(1) +
                                                         be32(offset) + be32(static_cast<std::uint32_t>(data.size())));
        const std::string infe = full_box("infe", 2, be16(1) + be16(0) + std::string(item_type) + '\0');
        const std::string iinf = full_box("iinf", 0, be16(1) + infe);
        const std::string ispe = full_box("ispe", 0, be32(width) + be32(height));
        const std::string ipco = box("ipco", codec_config(item_type) + ispe);
        const std::string ipma = full_box("ipma", 0, be32(1) + be16(1) + "\x02\x81\x02");
        return full_box("meta", 0, hdlr + pitm + iloc + iinf + box("iprp", ipco + ipma));
    };
    const std::size_t meta_size = meta_with_offset(0).size();
    const auto offset = static_cast<std::uint32_t>(ftyp.size() + meta_size + 8);
    return ftyp + meta_with_offset(offset) + box("mdat", data);
}

// ---- real HEVC files, encoded with libheif when it has an encoder ---------------------------

struct HeifContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifImageRelease {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct HeifEncoderRelease {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct HeifOptionsFree {
    void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};

heif_error append_bytes(heif_context*, const void* data, std::size_t size, void* userdata) {
    static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// Pixel (x, y) is `pixel(x, y)`; stored as encoded, shown with the orientation. Nothing when
// libheif has no HEVC encoder here.
template <class Pixel>
std::optional<std::string> encode_heic(std::uint32_t width, std::uint32_t height, Pixel pixel, bool alpha,
                                       heif_orientation orientation = heif_orientation_normal,
                                       const char* preset = nullptr) {
    heif_init(nullptr);
    if (!heif_have_encoder_for_format(heif_compression_HEVC)) return std::nullopt;
    std::unique_ptr<heif_context, HeifContextFree> ctx(heif_context_alloc());
    heif_image* raw_image = nullptr;
    heif_image_create(static_cast<int>(width), static_cast<int>(height), heif_colorspace_RGB,
                      alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &raw_image);
    std::unique_ptr<heif_image, HeifImageRelease> image(raw_image);
    if (heif_image_add_plane(image.get(), heif_channel_interleaved, static_cast<int>(width), static_cast<int>(height), 8)
            .code != heif_error_Ok)
        return std::nullopt;
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    const std::size_t channels = alpha ? 4 : 3;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::size_t c = 0; c < channels; ++c)
                plane[y * static_cast<std::size_t>(stride) + x * channels + c] = pixel(x, y)[c];

    heif_encoder* raw_encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder).code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_encoder, HeifEncoderRelease> encoder(raw_encoder);
    heif_encoder_set_lossy_quality(encoder.get(), 95);
    heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");
    if (preset != nullptr) heif_encoder_set_parameter_string(encoder.get(), "preset", preset);
    std::unique_ptr<heif_encoding_options, HeifOptionsFree> options(heif_encoding_options_alloc());
    options->image_orientation = orientation;
    if (heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), nullptr).code != heif_error_Ok)
        return std::nullopt;
    std::string bytes;
    heif_writer writer{1, append_bytes};
    if (heif_context_write(ctx.get(), &writer, &bytes).code != heif_error_Ok) return std::nullopt;
    return bytes;
}

constexpr Rgba RED{230, 20, 20, 255};
constexpr Rgba BLUE{20, 20, 230, 255};
constexpr Rgba GREEN{20, 230, 20, 255};
constexpr Rgba GREY{128, 128, 128, 255};

// Top half `top`, bottom half `bottom`.
auto halves(std::uint32_t height, Rgba top, Rgba bottom) {
    return [=](std::uint32_t, std::uint32_t y) { return y < height / 2 ? top : bottom; };
}

// Four quadrants of different colours, split at (split_x, split_y).
auto quadrants(std::uint32_t split_x, std::uint32_t split_y) {
    return [=](std::uint32_t x, std::uint32_t y) {
        return y < split_y ? (x < split_x ? RED : GREEN) : (x < split_x ? BLUE : GREY);
    };
}

// The first box of this type in a file that libheif wrote, header included; empty when none.
std::string find_box(const std::string& file, std::string_view type) {
    for (std::size_t at = file.find(type, 4); at != std::string::npos; at = file.find(type, at + 1)) {
        const auto* size_bytes = reinterpret_cast<const std::uint8_t*>(file.data() + at - 4);
        const std::uint32_t size = std::uint32_t{size_bytes[0]} << 24 | std::uint32_t{size_bytes[1]} << 16 |
                                   std::uint32_t{size_bytes[2]} << 8 | size_bytes[3];
        if (size >= 8 && at - 4 + size <= file.size()) return file.substr(at - 4, size);
    }
    return {};
}

// A 2 x 2 grid image whose tiles, in row order, are the single images of four files that
// encode_heic made at this tile size: each tile keeps its own coded data and configuration.
std::string heic_grid(const std::array<std::string, 4>& tiles, std::uint32_t tile_width, std::uint32_t tile_height) {
    const std::string ftyp = box("ftyp", "heic" + be32(0) + "mif1heic");
    std::string data;  // the tiles' coded data, then the grid's description
    std::vector<std::pair<std::size_t, std::size_t>> extents;
    std::string properties;  // 1..4: the tiles' hvcC; 5: a tile's size; 6: the grid's size
    for (const std::string& tile : tiles) {
        const std::string payload = find_box(tile, "mdat").substr(8);
        extents.emplace_back(data.size(), payload.size());
        data += payload;
        properties += find_box(tile, "hvcC");
    }
    properties += full_box("ispe", 0, be32(tile_width) + be32(tile_height));
    properties += full_box("ispe", 0, be32(2 * tile_width) + be32(2 * tile_height));
    // Version 0, 16-bit sizes, 2 rows and 2 columns, the output size.
    const std::string grid = "\x00\x00\x01\x01"s + be16(2 * tile_width) + be16(2 * tile_height);
    extents.emplace_back(data.size(), grid.size());
    data += grid;

    auto meta_with_offset = [&](std::uint32_t offset) {
        const std::string hdlr = full_box("hdlr", 0, be32(0) + "pict" + be32(0) + be32(0) + be32(0) + '\0');
        const std::string pitm = full_box("pitm", 0, be16(5));
        std::string locations = "\x44\x00"s + be16(5);
        std::string infos = be16(5);
        std::string associations = be32(5);
        for (std::uint32_t item = 1; item <= 5; ++item) {
            const auto [start, length] = extents[item - 1];
            locations += be16(item) + be16(0) + be16(1) + be32(offset + static_cast<std::uint32_t>(start)) +
                         be32(static_cast<std::uint32_t>(length));
            infos += full_box("infe", 2, be16(item) + be16(0) + (item < 5 ? "hvc1" : "grid") + '\0');
            associations += item < 5 ? be16(item) + '\x02' + static_cast<char>(0x80 | item) + '\x05'
                                     : be16(item) + '\x01' + '\x06';
        }
        const std::string iref = full_box("iref", 0, box("dimg", be16(5) + be16(4) + be16(1) + be16(2) + be16(3) + be16(4)));
        const std::string iprp = box("iprp", box("ipco", properties) + full_box("ipma", 0, associations));
        return full_box("meta", 0, hdlr + pitm + full_box("iloc", 0, locations) + full_box("iinf", 0, infos) + iref + iprp);
    };
    const auto offset = static_cast<std::uint32_t>(ftyp.size() + meta_with_offset(0).size() + 8);
    return ftyp + meta_with_offset(offset) + box("mdat", data);
}

// One image item of a file built by heif_items_file.
struct ItemSpec {
    std::uint32_t id;
    std::string type;                     // "hvc1", "av01", "grid"
    std::uint32_t width, height;          // its ispe property
    std::vector<std::uint32_t> sources{};  // a grid's tiles, row by row
    std::uint32_t rows = 1;               // a grid's rows; its columns follow from the tiles
    std::string data{};                   // a coded item's data (empty: a few random bytes)
    std::string config{};                 // its codec configuration property (empty: made up)
    std::uint32_t output_width = 0;       // the size in a grid's description (0: its ispe)
    std::uint32_t output_height = 0;
};

// The grid's description: version 0, rows and columns less one, the output size (16 or 32 bits).
std::string grid_description(const ItemSpec& grid) {
    const auto columns = static_cast<std::uint32_t>(grid.sources.size()) / grid.rows;
    const std::uint32_t width = grid.output_width != 0 ? grid.output_width : grid.width;
    const std::uint32_t height = grid.output_height != 0 ? grid.output_height : grid.height;
    const bool wide = width > 0xFFFF || height > 0xFFFF;
    return std::string{'\0', static_cast<char>(wide ? 1 : 0), static_cast<char>(grid.rows - 1), static_cast<char>(columns - 1)} +
           (wide ? be32(width) + be32(height) : be16(width) + be16(height));
}

// A HEIF file of these items whose primary item is the first: each item carries its ispe (and a
// coded one its codec configuration), the grids name their tiles, and the data follows in mdat.
std::string heif_items_file(const std::vector<ItemSpec>& items) {
    const std::string ftyp = box("ftyp", "heic" + be32(0) + "mif1heic");
    std::string data, properties, associations, infos, references;
    std::vector<std::pair<std::size_t, std::size_t>> extents;
    std::uint32_t property = 0;
    for (const ItemSpec& item : items) {
        const bool grid = item.type == "grid";
        const std::string bytes = grid ? grid_description(item)
                                  : item.data.empty() ? "\x00\x00\x00\x06\x26\x01\xAF\x13\x5C\x42"s : item.data;
        extents.emplace_back(data.size(), bytes.size());
        data += bytes;
        infos += full_box("infe", 2, be16(item.id) + be16(0) + item.type + '\0');
        properties += full_box("ispe", 0, be32(item.width) + be32(item.height));
        std::string own = std::string(1, static_cast<char>(0x80 | ++property));
        if (!grid) {
            properties += item.config.empty() ? codec_config(item.type) : item.config;
            own += static_cast<char>(0x80 | ++property);
        }
        associations += be16(item.id) + static_cast<char>(own.size()) + own;
        if (grid) {
            std::string payload = be16(item.id) + be16(static_cast<std::uint32_t>(item.sources.size()));
            for (const std::uint32_t source : item.sources) payload += be16(source);
            references += box("dimg", payload);
        }
    }
    const auto count = static_cast<std::uint32_t>(items.size());
    auto meta_with_offset = [&](std::uint32_t offset) {
        const std::string hdlr = full_box("hdlr", 0, be32(0) + "pict" + be32(0) + be32(0) + be32(0) + '\0');
        std::string locations = "\x44\x00"s + be16(count);
        for (std::size_t i = 0; i < items.size(); ++i)
            locations += be16(items[i].id) + be16(0) + be16(1) + be32(offset + static_cast<std::uint32_t>(extents[i].first)) +
                         be32(static_cast<std::uint32_t>(extents[i].second));
        return full_box("meta", 0, hdlr + full_box("pitm", 0, be16(items.front().id)) + full_box("iloc", 0, locations) +
                                       full_box("iinf", 0, be16(count) + infos) +
                                       (references.empty() ? "" : full_box("iref", 0, references)) +
                                       box("iprp", box("ipco", properties) + full_box("ipma", 0, be32(count) + associations)));
    };
    const auto offset = static_cast<std::uint32_t>(ftyp.size() + meta_with_offset(0).size() + 8);
    return ftyp + meta_with_offset(offset) + box("mdat", data);
}

// `count` grids of the tile's size, numbered from 1, each naming the next `times` times in one row;
// the last names the tile.
std::vector<ItemSpec> nested_grids(std::uint32_t count, std::uint32_t times, const ItemSpec& tile) {
    std::vector<ItemSpec> items;
    for (std::uint32_t grid = 1; grid <= count; ++grid)
        items.push_back({grid, "grid", tile.width, tile.height,
                         std::vector<std::uint32_t>(times, grid == count ? tile.id : grid + 1)});
    items.push_back(tile);
    return items;
}

// The primary item of a file that libheif or the program's AVIF encoder wrote, as a tile of this
// id: its coded data (the whole of mdat) and its codec configuration.
ItemSpec tile_of(const std::string& file, std::string_view type, std::uint32_t id, std::uint32_t width,
                 std::uint32_t height) {
    return {id, std::string(type), width, height, {}, 1, find_box(file, "mdat").substr(8),
            find_box(file, type == "av01" ? "av1C" : "hvcC")};
}

// ---- heif_decode ----------------------------------------------------------------------------

TEST(HeifDecode, FilesThatAreNotHeifAreUnrecognizedEvenWhenMissingOrUnreadable) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty.heic", ""},
        {"text.heic", "hello, this is not an image"},
        {"jpeg.heic", "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9"s},
        {"png.heif", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1F\x15\xC4\x89"s},
        {"truncated.heic", heif_container(64, 48).substr(0, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        for (bool decode : {false, true}) {
            const auto result = heif_decode(dir / c.name, decode);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(user_message(result.error()), MSG_UNRECOGNIZED_FORMAT);
        }
    }
    for (const std::filesystem::path& path : {dir / "missing.heic", dir.path()}) {
        SCOPED_TRACE(path.string());
        const auto result = heif_decode(path, true);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(user_message(result.error()), MSG_UNRECOGNIZED_FORMAT);
    }
}

TEST(HeifDecode, SizeTestsComeFromTheHandleBeforeAnyDecoding) {
    TempDir dir;
    struct Case {
        std::uint32_t width, height;
        std::string_view message;  // empty: passes the size tests
    };
    const Case cases[] = {
        {16383, 16383, ""},
        {16384, 16383, MSG_IMAGE_TOO_LARGE},
        {32768, 8191, ""},  // 268,402,688 pixels: no limit on a single side of ours
        {32768, 8192, MSG_IMAGE_TOO_LARGE},
        {65536, 4095, MSG_UNRECOGNIZED_FORMAT},  // libheif's own limit of 32768 per side
        {0, 48, MSG_UNREADABLE_IMAGE},
        {64, 0, MSG_UNREADABLE_IMAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto path = dir / "image.heic";
        write_file(path, heif_container(c.width, c.height));
        const auto probed = heif_decode(path, false);
        if (c.message.empty()) {
            ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
            EXPECT_EQ(probed->width, c.width);
            EXPECT_EQ(probed->height, c.height);
            EXPECT_FALSE(probed->pixels.has_value());
        } else {
            ASSERT_FALSE(probed.has_value());
            EXPECT_EQ(user_message(probed.error()), c.message);
            // The size test also stops the decoding call, before the decoder would fail.
            const auto loaded = heif_decode(path, true);
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(user_message(loaded.error()), c.message);
        }
    }
}

TEST(HeifDecode, ProbingNeverStartsTheDecoderOfAnUndecodableImage) {
    TempDir dir;
    for (std::string_view item_type : {"hvc1", "av01"}) {
        SCOPED_TRACE(std::string(item_type));
        const auto path = dir / "garbage.heic";
        write_file(path, heif_container(64, 48, item_type));
        const auto probed = heif_decode(path, false);
        ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
        EXPECT_EQ(probed->width, 64u);
        EXPECT_EQ(probed->height, 48u);
        EXPECT_FALSE(probed->has_alpha);
        EXPECT_FALSE(probed->pixels.has_value());
        const auto loaded = heif_decode(path, true);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(user_message(loaded.error()), MSG_UNRECOGNIZED_FORMAT);
    }
}

// A real AV1-coded image in a HEIF file: the library could decode it, but this program decodes HEVC
// only, so it is probed like any HEIF file and refused when loaded.
TEST(HeifDecode, AnAv1CodedImageIsProbedButNotDecoded) {
    const Bytes avif = test_support::encoded_file(test_support::gradient_image(40, 30), "avif");
    TempDir dir;
    for (const char* name : {"photo.heic", "photo.heif"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        write_file(path, avif);
        const auto probed = heif_decode(path, false);
        ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
        EXPECT_EQ(probed->width, 40u);
        EXPECT_EQ(probed->height, 30u);
        EXPECT_FALSE(probed->has_alpha);
        const auto loaded = heif_decode(path, true);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(user_message(loaded.error()), MSG_UNRECOGNIZED_FORMAT);
    }
}

// Trailing bytes, or a media data box whose size overstates the file, end the library's reading of
// the top-level boxes and must not hide the coding of the primary image.
TEST(HeifDecode, AnAv1CodedImageIsNotDecodedWhateverFollowsItsBoxes) {
    const Bytes encoded = test_support::encoded_file(test_support::gradient_image(40, 30), "avif");
    const std::string avif(encoded.begin(), encoded.end());
    const std::size_t mdat_at = avif.size() - find_box(avif, "mdat").size();
    std::string overstated = avif;
    overstated.replace(mdat_at, 4, be32(static_cast<std::uint32_t>(avif.size() - mdat_at + 1000)));
    TempDir dir;
    const auto path = dir / "photo.heic";
    for (const std::string& file : {avif + '\0', avif + "\0\0\0\0\0\0\0\0\0\0"s, overstated}) {
        SCOPED_TRACE(file.size());
        write_file(path, file);
        const auto probed = heif_decode(path, false);
        ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
        EXPECT_EQ(probed->width, 40u);
        const auto loaded = heif_decode(path, true);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(user_message(loaded.error()), MSG_UNRECOGNIZED_FORMAT);
    }

    // An HEVC-coded image with the same tails still decodes.
    const auto heic = encode_heic(24, 16, halves(16, RED, BLUE), false);
    if (!heic) GTEST_SKIP() << "libheif has no HEVC encoder here";
    for (const std::string& file : {*heic + '\0', *heic + "\0\0\0\0\0\0\0\0\0\0"s}) {
        write_file(path, file);
        const auto loaded = heif_decode(path, true);
        ASSERT_TRUE(loaded.has_value()) << user_message(loaded.error());
        EXPECT_TRUE(rgba_near(pixel_at(*loaded->pixels, 12, 2), RED, 12));
    }
}

// A coded tile deep inside derived images is found, or the file is not decoded: a walk that stops
// at its depth limit refuses the file instead of handing it on.
TEST(HeifDecode, TilesBehindNestedGridsDecodeOnlyWhenFoundToBeHevc) {
    const Bytes encoded = test_support::encoded_file(test_support::gradient_image(40, 30), "avif");
    const ItemSpec av1_tile = tile_of(std::string(encoded.begin(), encoded.end()), "av01", 100, 40, 30);
    TempDir dir;
    const auto path = dir / "nested.heic";
    for (const std::uint32_t depth : {1u, 8u, 9u}) {
        SCOPED_TRACE(std::to_string(depth) + " grids");
        write_file(path, heif_items_file(nested_grids(depth, 1, av1_tile)));
        const auto probed = heif_decode(path, false);
        ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
        EXPECT_EQ(probed->width, 40u);
        const auto loaded = heif_decode(path, true);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(user_message(loaded.error()), MSG_UNRECOGNIZED_FORMAT);
    }

    // A side of 64 is coded as it is, without padding.
    const auto heic = encode_heic(64, 64, halves(64, RED, BLUE), false);
    if (!heic) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const ItemSpec hevc_tile = tile_of(*heic, "hvc1", 100, 64, 64);
    for (const std::uint32_t depth : {1u, 8u, 9u}) {
        SCOPED_TRACE(std::to_string(depth) + " grids of HEVC");
        write_file(path, heif_items_file(nested_grids(depth, 1, hevc_tile)));
        const auto loaded = heif_decode(path, true);
        if (depth <= 8) {
            ASSERT_TRUE(loaded.has_value()) << user_message(loaded.error());
            EXPECT_TRUE(rgba_near(pixel_at(*loaded->pixels, 20, 50), BLUE, 12));
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(user_message(loaded.error()), MSG_UNRECOGNIZED_FORMAT);
        }
    }
}

// A file of a few hundred bytes whose small grid names huge tiles, or one tile many times, would
// have the library decode far more than the picture: it is refused from its container alone, when
// probed already, before any decoder starts.
TEST(HeifDecode, GridsThatNameFarMoreThanTheyShowAreTooLarge) {
    const ItemSpec tile = {100, "hvc1", 64, 64};
    struct Case {
        const char* name;
        std::vector<ItemSpec> items;
    };
    const Case cases[] = {
        {"a 64 x 64 grid whose one tile claims 20000 x 20000", {{1, "grid", 64, 64, {2}}, {2, "hvc1", 20000, 20000}}},
        {"a tile within the pixel limit but 1024 times the grid's area",
         {{1, "grid", 64, 64, {2}}, {2, "hvc1", 2048, 2048}}},
        {"four tiles that each claim the grid's size", {{1, "grid", 2048, 2048, {2, 3, 4, 5}, 2},
                                                         {2, "hvc1", 2048, 2048}, {3, "hvc1", 2048, 2048},
                                                         {4, "hvc1", 2048, 2048}, {5, "hvc1", 2048, 2048}}},
        {"a tile over the pixel limit in a grid within it", {{1, "grid", 16383, 16383, {2}}, {2, "hvc1", 16384, 16384}}},
        {"a grid that names one tile 128 times", {{1, "grid", 64, 64, std::vector<std::uint32_t>(128, 2), 8},
                                                  {2, "hvc1", 4, 8}}},
        {"8 nested grids naming the next 16 times", nested_grids(8, 16, tile)},
        {"9 nested grids naming the next 16 times", nested_grids(9, 16, {100, "av01", 64, 64})},
    };
    TempDir dir;
    const auto path = dir / "hostile.heic";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = heif_items_file(c.items);
        EXPECT_LT(file.size(), 2048u);
        write_file(path, file);
        const auto probed = heif_decode(path, false);
        ASSERT_FALSE(probed.has_value());
        EXPECT_EQ(user_message(probed.error()), MSG_IMAGE_TOO_LARGE);
        const auto loaded = heif_decode(path, true);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(user_message(loaded.error()), MSG_IMAGE_TOO_LARGE);
    }
}

// The library is bound to the sides that the primary image's items declare: a tile whose coded
// picture is far larger than its item says, or a grid whose own description asks for a larger
// canvas, is refused before that much is decoded or made.
TEST(HeifDecode, NothingFarLargerThanTheItemsDeclareIsDecoded) {
    const auto heic = encode_heic(256, 256, halves(256, RED, BLUE), false);
    if (!heic) GTEST_SKIP() << "libheif has no HEVC encoder here";
    ItemSpec canvas_grid = {1, "grid", 256, 256, {2}};
    canvas_grid.output_width = canvas_grid.output_height = 8000;
    struct Case {
        const char* name;
        std::vector<ItemSpec> items;
    };
    const Case cases[] = {
        {"a 256 x 256 tile declared 64 x 64 in a 64 x 64 grid", {{1, "grid", 64, 64, {2}}, tile_of(*heic, "hvc1", 2, 64, 64)}},
        {"a 256 x 256 grid whose description asks for 8000 x 8000", {canvas_grid, tile_of(*heic, "hvc1", 2, 256, 256)}},
    };
    TempDir dir;
    const auto path = dir / "grid.heic";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, heif_items_file(c.items));
        const auto probed = heif_decode(path, false);
        ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
        const auto loaded = heif_decode(path, true);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(user_message(loaded.error()), MSG_UNRECOGNIZED_FORMAT);
    }
    // The same tile declared at its size decodes.
    write_file(path, heif_items_file({{1, "grid", 256, 256, {2}}, tile_of(*heic, "hvc1", 2, 256, 256)}));
    const auto loaded = heif_decode(path, true);
    ASSERT_TRUE(loaded.has_value()) << user_message(loaded.error());
    EXPECT_TRUE(rgba_near(pixel_at(*loaded->pixels, 128, 40), RED, 12));
}

// libheif writes an odd-sized picture as a grid of one tile a pixel larger, coded in blocks of 8
// that stick out past the tile (75 x 61 in a 76 x 62 tile coded as 80 x 64), and its alpha plane
// as a second grid made the same way: the bound given to the library lets both through, at a size
// where the two grids and their tiles take more pixels than the square of the largest side.
TEST(HeifDecode, OddSizedPicturesAsTheLibraryWritesThemStillDecode) {
    struct Case {
        std::uint32_t width, height;
        bool alpha;
    };
    TempDir dir;
    const auto path = dir / "odd.heic";
    for (const Case c : {Case{75, 61, false}, Case{2001, 2001, true}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto heic = encode_heic(c.width, c.height, halves(c.height, RED, Rgba{20, 20, 230, 128}), c.alpha,
                                      heif_orientation_normal, "ultrafast");
        if (!heic) GTEST_SKIP() << "libheif has no HEVC encoder here";
        write_file(path, *heic);
        const auto loaded = heif_decode(path, true);
        ASSERT_TRUE(loaded.has_value()) << user_message(loaded.error());
        ASSERT_EQ(loaded->pixels->width, c.width);
        const Rgba bottom = c.alpha ? Rgba{20, 20, 230, 128} : BLUE;
        EXPECT_TRUE(rgba_near(pixel_at(*loaded->pixels, c.width - 5, c.height - 5), bottom, 12));
        EXPECT_TRUE(rgba_near(pixel_at(*loaded->pixels, 4, 4), RED, 12));
    }
}

// Grids of fixed-size tiles cover their picture and what sticks out at the right and bottom; a
// small picture may sit in tiles larger than itself.
TEST(HeifDecode, GridsWhoseTilesCoverTheirPictureAreProbedAsUsual) {
    auto tiles = [](std::uint32_t first, std::uint32_t count, std::uint32_t side) {
        std::vector<ItemSpec> items;
        for (std::uint32_t id = first; id < first + count; ++id) items.push_back({id, "hvc1", side, side});
        return items;
    };
    auto grid = [&](std::uint32_t width, std::uint32_t height, std::uint32_t rows, std::uint32_t count, std::uint32_t side) {
        std::vector<ItemSpec> items = tiles(2, count, side);
        std::vector<std::uint32_t> ids;
        for (const ItemSpec& t : items) ids.push_back(t.id);
        items.insert(items.begin(), ItemSpec{1, "grid", width, height, ids, rows});
        return items;
    };
    struct Case {
        const char* name;
        std::vector<ItemSpec> items;
    };
    const Case cases[] = {
        {"2 x 2 tiles that cover the picture exactly", grid(1024, 1024, 2, 4, 512)},
        {"8 x 6 tiles, the last row and column partly outside", grid(4032, 3024, 6, 48, 512)},
        {"tiles of just under twice the picture's area", grid(2048, 1024, 1, 2, 1448)},
        {"a 300 x 300 picture in one 512 x 512 tile", grid(300, 300, 1, 1, 512)},
        {"a 513 x 513 picture in four 512 x 512 tiles", grid(513, 513, 2, 4, 512)},
        {"a 3000 x 100 strip in six 512 x 512 tiles", grid(3000, 100, 1, 6, 512)},
    };
    TempDir dir;
    const auto path = dir / "grid.heic";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, heif_items_file(c.items));
        const auto probed = heif_decode(path, false);
        ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
        EXPECT_EQ(probed->width, c.items.front().width);
        EXPECT_EQ(probed->height, c.items.front().height);
    }
}

// Odd sides: the coded picture is padded and cropped back, and the decoded plane's rows are longer
// than the picture's; every row must come out in its place.
TEST(HeifDecode, DecodesAnOddSizedHevcImageToUprightStraightRgba) {
    constexpr std::uint32_t width = 63, height = 47, split_x = 21, split_y = 30;
    const auto pixel = quadrants(split_x, split_y);
    const auto bytes = encode_heic(width, height, pixel, false);
    if (!bytes) GTEST_SKIP() << "libheif has no HEVC encoder here";
    TempDir dir;
    const auto path = dir / "photo.HEIC";
    write_file(path, *bytes);

    const auto probed = heif_decode(path, false);
    ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
    EXPECT_EQ(probed->width, width);
    EXPECT_EQ(probed->height, height);
    EXPECT_FALSE(probed->has_alpha);
    EXPECT_FALSE(probed->pixels.has_value());

    const auto loaded = heif_decode(path, true);
    ASSERT_TRUE(loaded.has_value()) << user_message(loaded.error());
    EXPECT_EQ(loaded->width, width);
    EXPECT_EQ(loaded->height, height);
    EXPECT_FALSE(loaded->has_alpha);
    ASSERT_TRUE(loaded->pixels.has_value());
    const Rgba8Image& image = *loaded->pixels;
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    ASSERT_EQ(image.pixels.size(), std::size_t{width} * height * 4);
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) ASSERT_EQ(image.pixels[i], 255) << "pixel " << i / 4;
    // Every pixel away from the colour edges (where the codec blurs) has its quadrant's colour,
    // the last column and the last row included.
    const auto near_edge = [](std::uint32_t v, std::uint32_t split) { return v + 3 > split && v < split + 3; };
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            if (near_edge(x, split_x) || near_edge(y, split_y)) continue;
            ASSERT_TRUE(rgba_near(pixel_at(image, x, y), pixel(x, y), 12)) << x << "," << y;
        }
}

TEST(HeifDecode, AlphaPlaneIsReportedAndDeliveredStraight) {
    const auto bytes = encode_heic(32, 32, halves(32, Rgba{200, 40, 40, 128}, Rgba{40, 40, 200, 255}), true);
    if (!bytes) GTEST_SKIP() << "libheif has no HEVC encoder here";
    TempDir dir;
    const auto path = dir / "alpha.heif";
    write_file(path, *bytes);
    const auto probed = heif_decode(path, false);
    ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
    EXPECT_TRUE(probed->has_alpha);
    const auto loaded = heif_decode(path, true);
    ASSERT_TRUE(loaded.has_value()) << user_message(loaded.error());
    EXPECT_TRUE(loaded->has_alpha);
    ASSERT_TRUE(loaded->pixels.has_value());
    EXPECT_TRUE(rgba_near(pixel_at(*loaded->pixels, 16, 4), Rgba{200, 40, 40, 128}, 12));
    EXPECT_TRUE(rgba_near(pixel_at(*loaded->pixels, 16, 28), Rgba{40, 40, 200, 255}, 12));
}

TEST(HeifDecode, RotatedImageIsReportedAndDeliveredUpright) {
    const auto bytes = encode_heic(64, 48, halves(48, RED, BLUE), false, heif_orientation_rotate_90_cw);
    if (!bytes) GTEST_SKIP() << "libheif has no HEVC encoder here";
    TempDir dir;
    const auto path = dir / "rotated.heic";
    write_file(path, *bytes);
    const auto probed = heif_decode(path, false);
    ASSERT_TRUE(probed.has_value()) << user_message(probed.error());
    EXPECT_EQ(probed->width, 48u);
    EXPECT_EQ(probed->height, 64u);
    const auto loaded = heif_decode(path, true);
    ASSERT_TRUE(loaded.has_value()) << user_message(loaded.error());
    ASSERT_TRUE(loaded->pixels.has_value());
    const Rgba8Image& image = *loaded->pixels;
    ASSERT_EQ(image.width, 48u);
    ASSERT_EQ(image.height, 64u);
    ASSERT_EQ(image.pixels.size(), 48u * 64u * 4u);
    // The stored top half (red) turns to the right under a quarter turn clockwise.
    EXPECT_TRUE(rgba_near(pixel_at(image, 40, 32), RED, 12));
    EXPECT_TRUE(rgba_near(pixel_at(image, 8, 32), BLUE, 12));
}

const test_support::DecoderUnderTest HEIF =
    test_support::path_decoder([](const std::filesystem::path& path, bool decode) { return heif_decode(path, decode); });

TEST(HeifDecode, CutFilesAreRefused) {
    const auto bytes = encode_heic(24, 16, quadrants(10, 6), true);
    if (!bytes) GTEST_SKIP() << "libheif has no HEVC encoder here";
    test_support::SweepRules rules;
    rules.most_positions = 120;
    test_support::expect_cut_files_refused(HEIF, Bytes(bytes->begin(), bytes->end()), "cut.heic", rules);
}

TEST(HeifDecode, DamagedFilesDecodeOrFailCleanly) {
    const auto bytes = encode_heic(24, 16, quadrants(10, 6), true);
    if (!bytes) GTEST_SKIP() << "libheif has no HEVC encoder here";
    test_support::SweepRules rules;
    rules.most_positions = 120;
    test_support::expect_damaged_files_decode_or_fail_cleanly(HEIF, Bytes(bytes->begin(), bytes->end()),
                                                              "damaged.heic", rules);
}

// A grid's tiles are decoded on the threads given, each pasted in its place: the same pixels at
// every count, and more threads started for more.
TEST(HeifDecode, GridTilesDecodeOnTheThreadsGivenWithTheSamePixels) {
    constexpr std::uint32_t side = 64;
    const std::array<Rgba, 4> colours{RED, GREEN, BLUE, GREY};
    std::array<std::string, 4> tiles;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const Rgba colour = colours[i];
        auto tile = encode_heic(side, side, [&](std::uint32_t x, std::uint32_t y) {
            Rgba p = colour;
            p[2] = static_cast<std::uint8_t>(colour[2] / 2 + (x + y) / 2);
            return p;
        }, false);
        if (!tile) GTEST_SKIP() << "libheif has no HEVC encoder here";
        tiles[i] = std::move(*tile);
    }
    TempDir dir;
    const auto path = dir / "grid.heic";
    write_file(path, heic_grid(tiles, side, side));

    std::optional<Rgba8Image> first;
    std::uint64_t started_alone = 0;
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::uint64_t before = test_support::threads_started();
        auto decoded = heif_decode(path, true, threads);
        const std::uint64_t started = test_support::threads_started() - before;
        ASSERT_TRUE(decoded.has_value()) << user_message(decoded.error());
        ASSERT_TRUE(decoded->pixels.has_value());
        EXPECT_EQ(decoded->width, 2 * side);
        EXPECT_EQ(decoded->height, 2 * side);
        if (!first) {
            first = std::move(*decoded->pixels);
            started_alone = started;
            // Each tile in its place: the centre of each quadrant has its tile's colour.
            for (std::size_t i = 0; i < colours.size(); ++i) {
                const std::uint32_t x = (i % 2) * side + side / 2, y = static_cast<std::uint32_t>(i / 2) * side + side / 2;
                Rgba want = colours[i];
                want[2] = static_cast<std::uint8_t>(colours[i][2] / 2 + side / 2);
                EXPECT_TRUE(rgba_near(pixel_at(*first, x, y), want, 12)) << "tile " << i;
            }
            continue;
        }
        EXPECT_TRUE(*decoded->pixels == *first);
        EXPECT_GT(started, started_alone);
    }
}

TEST(HeifDecode, ConcurrentCallsInitialiseOnceAndShareNothing) {
    TempDir dir;
    const auto path = dir / "garbage.heic";
    write_file(path, heif_container(640, 480));
    std::vector<std::jthread> threads;
    std::array<bool, 8> ok{};
    for (std::size_t i = 0; i < ok.size(); ++i)
        threads.emplace_back([&, i] {
            const auto probed = heif_decode(path, false);
            ok[i] = probed.has_value() && probed->width == 640 && probed->height == 480;
        });
    threads.clear();
    for (bool b : ok) EXPECT_TRUE(b);
}

// Strided planes: padded rows, a bottom-up plane walked with a negative stride, and strides too
// short for a row.
TEST(HeifCopyRows, CopiesRowsByStrideAndRejectsShortStrides) {
    constexpr std::uint32_t width = 3, height = 4;
    constexpr std::int32_t row = width * 4;
    // Row r, column x, channel c holds (r, x, c) packed into one byte; padding holds 0xEE.
    auto plane_with_stride = [](std::int32_t stride) {
        std::vector<std::uint8_t> plane(static_cast<std::size_t>(stride) * height, 0xEE);
        for (std::uint32_t r = 0; r < height; ++r)
            for (std::uint32_t i = 0; i < row; ++i)
                plane[r * static_cast<std::size_t>(stride) + i] = static_cast<std::uint8_t>(r * 16 + i);
        return plane;
    };
    Bytes expected(width * height * 4);
    for (std::uint32_t r = 0; r < height; ++r)
        for (std::uint32_t i = 0; i < row; ++i) expected[r * row + i] = static_cast<std::uint8_t>(r * 16 + i);

    for (std::int32_t stride : {row, row + 1, row + 20}) {
        SCOPED_TRACE(stride);
        const auto plane = plane_with_stride(stride);
        const auto image = heif_copy_rows(plane.data(), stride, width, height);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, width);
        EXPECT_EQ(image->height, height);
        EXPECT_EQ(image->pixels, expected);
    }

    // A bottom-up plane: the first row sits at the highest address and the stride walks down.
    {
        const std::int32_t stride = row + 4;
        std::vector<std::uint8_t> plane(static_cast<std::size_t>(stride) * height, 0xEE);
        for (std::uint32_t r = 0; r < height; ++r)
            for (std::uint32_t i = 0; i < row; ++i)
                plane[(height - 1 - r) * static_cast<std::size_t>(stride) + i] = static_cast<std::uint8_t>(r * 16 + i);
        const std::uint8_t* last_row = plane.data() + (height - 1) * static_cast<std::size_t>(stride);
        const auto image = heif_copy_rows(last_row, -stride, width, height);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->pixels, expected);
    }

    const auto plane = plane_with_stride(row);
    for (std::int32_t stride : {row - 1, -(row - 1), 0}) {
        SCOPED_TRACE(stride);
        const auto image = heif_copy_rows(plane.data(), stride, width, height);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(user_message(image.error()), MSG_UNRECOGNIZED_FORMAT);
    }
}

TEST(HeifCopyRows, EmptySidesGiveAnEmptyImage) {
    const std::uint8_t byte = 0;
    const auto no_rows = heif_copy_rows(&byte, 8, 2, 0);
    ASSERT_TRUE(no_rows.has_value());
    EXPECT_EQ(no_rows->width, 2u);
    EXPECT_EQ(no_rows->height, 0u);
    EXPECT_TRUE(no_rows->pixels.empty());
}

}  // namespace
