// Helpers shared by the tests: images, files, byte strings of containers, and running the built program.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/image.h"
#include "enc/encode.h"
#include "image/messages.h"

namespace test_support {

/// The threads the test program has started so far, by any library (tests/threads_started.cpp).
std::uint64_t threads_started();

/// A fresh directory under the system temp directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("kestrin-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// ---- images ---------------------------------------------------------------------------------

using Rgba = std::array<std::uint8_t, 4>;

/// The pixel at (x, y).
inline Rgba pixel_at(const Rgba8Image& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

/// The pixel as "(r,g,b,a)", for test messages.
inline std::string rgba_text(Rgba p) {
    return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
           std::to_string(p[3]) + ")";
}

/// An image whose pixel (x, y) is filled by `pixel(x, y, rgba_bytes)`.
template <class Pixel>
Rgba8Image make_image(std::uint32_t width, std::uint32_t height, Pixel&& pixel) {
    Rgba8Image image{width, height, Bytes(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) pixel(x, y, &image.pixels[(std::size_t{y} * width + x) * 4]);
    return image;
}

/// Smooth ramps in red and green with a blue pattern: many colours, compresses like a picture.
inline Rgba8Image gradient_image(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255) {
    return make_image(width, height, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(width > 1 ? x * 255 / (width - 1) : 0);
        p[1] = static_cast<std::uint8_t>(height > 1 ? y * 255 / (height - 1) : 0);
        p[2] = static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF);
        p[3] = alpha;
    });
}

/// Random colour bytes with one alpha: compresses badly.
inline Rgba8Image noise_image(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255, unsigned seed = 7) {
    Rgba8Image image{width, height, Bytes(std::size_t{width} * height * 4)};
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = (i % 4 == 3) ? alpha : static_cast<std::uint8_t>(rng());
    return image;
}

/// What photographs have: ramps, hard edges, fine grain; with `transparent`, an alpha ramp with
/// clear and opaque areas. Encoders have choices to make on every block of it.
inline Rgba8Image textured_image(std::uint32_t width, std::uint32_t height, bool transparent = false) {
    std::mt19937 rng(11);
    const auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    return make_image(width, height, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const int grain = static_cast<int>(rng() % 25) - 12;
        const int edge = (x / 37 + y / 53) % 3 == 0 ? 70 : 0;
        p[0] = clamp(static_cast<int>(x * 255 / width) + grain + edge);
        p[1] = clamp(static_cast<int>(y * 255 / height) - grain + edge / 2);
        p[2] = clamp(static_cast<int>((x * 3 + y * 5) % 200) + grain);
        p[3] = transparent ? clamp(static_cast<int>(x * 400 / width) - 60) : 255;
    });
}

/// An image of one colour.
inline Rgba8Image solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                              std::uint8_t b, std::uint8_t a) {
    Rgba8Image image{width, height, Bytes(std::size_t{width} * height * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
        image.pixels[i + 3] = a;
    }
    return image;
}

/// The image encoded by the program's own encoders; a failure fails the calling test.
inline Bytes encoded_file(const Rgba8Image& image, std::string_view format, std::uint8_t quality = 90,
                          bool lossless = false) {
    auto bytes = encode_image(image, format, quality, lossless);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : user_message(bytes.error()));
    return bytes ? std::move(*bytes) : Bytes{};
}

// ---- files and the built program ------------------------------------------------------------

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- containers: byte strings of EXIF, RIFF, JPEG and PNG structures -----------------------
// Built here independently of the program's own container code (and of zlib), so that the tests
// of that code can compare against them.

using namespace std::string_view_literals;

/// The characters as bytes (write literals with embedded zeros as "...\0..."sv).
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

/// The parts one after the other.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes le16(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
inline Bytes le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
inline Bytes be16(std::uint32_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
inline Bytes be32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

/// `n` bytes that differ from place to place and, for another seed, from each other.
inline Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

/// A stand-in ICC profile of 300 bytes whose header names this data colour space (bytes 16..19).
inline Bytes icc_profile_of(std::string_view colour_space) {
    Bytes profile = pattern(300, 11);
    std::copy(colour_space.begin(), colour_space.end(), profile.begin() + 16);
    return profile;
}

/// A 300-byte block that stands in for an RGB ICC profile.
inline const Bytes& icc_profile() {
    static const Bytes profile = icc_profile_of("RGB ");
    return profile;
}

// EXIF: a TIFF structure, "II" (little-endian) or "MM" (big-endian).

/// One 12-byte directory entry; `value` holds the four value bytes as stored.
struct IfdEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    Bytes value;
};

inline Bytes u16_in(bool big_endian, std::uint32_t v) { return big_endian ? be16(v) : le16(v); }
inline Bytes u32_in(bool big_endian, std::uint32_t v) { return big_endian ? be32(v) : le32(v); }

/// An entry whose one value is a SHORT (type 3) or a LONG (type 4), or any other type's four bytes.
inline IfdEntry ifd_entry(bool big_endian, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                          std::uint32_t value) {
    const bool sixteen_bits = type == 3 || type == 8;  // SHORT and SSHORT sit in the first two value bytes
    return {tag, type, count, sixteen_bits ? concat({u16_in(big_endian, value), {0, 0}}) : u32_in(big_endian, value)};
}

/// The orientation entry (tag 274, SHORT, count 1); its last two value bytes hold AB CD, which
/// rewriting the value must leave alone.
inline IfdEntry orientation_entry(bool big_endian, std::uint16_t value) {
    return {274, 3, 1, concat({u16_in(big_endian, value), {0xAB, 0xCD}})};
}

/// A TIFF header with IFD0 at offset 8 holding these entries, then IFD1 when given.
inline Bytes exif_block(bool big_endian, const std::vector<IfdEntry>& ifd0, const std::vector<IfdEntry>& ifd1 = {}) {
    Bytes out = big_endian ? Bytes{'M', 'M', 0x00, 0x2A} : Bytes{'I', 'I', 0x2A, 0x00};
    out = concat({out, u32_in(big_endian, 8)});
    const auto put_ifd = [&](const std::vector<IfdEntry>& ifd, bool last) {
        out = concat({out, u16_in(big_endian, static_cast<std::uint32_t>(ifd.size()))});
        for (const auto& e : ifd)
            out = concat({out, u16_in(big_endian, e.tag), u16_in(big_endian, e.type), u32_in(big_endian, e.count),
                          e.value});
        out = concat({out, u32_in(big_endian, last ? 0 : static_cast<std::uint32_t>(out.size() + 4))});
    };
    put_ifd(ifd0, ifd1.empty());
    if (!ifd1.empty()) put_ifd(ifd1, true);
    return out;
}

/// Where the value bytes of IFD0's entry number `entry` lie in a block made by exif_block.
inline std::size_t exif_value_offset(std::size_t entry) { return 8 + 2 + 12 * entry + 8; }

/// The six bytes "Exif\0\0" that may stand in front of a TIFF-structured block.
inline Bytes exif_prefix() { return {'E', 'x', 'i', 'f', 0, 0}; }

/// A little-endian block with an image-width entry and orientation `value`, as cameras write it.
inline Bytes camera_exif(std::uint16_t value) {
    return exif_block(false, {ifd_entry(false, 256, 3, 1, 8), orientation_entry(false, value)});
}

// RIFF / WebP.

/// A chunk: fourcc, payload length, payload and the pad byte after an odd payload.
inline Bytes riff_chunk(std::string_view fourcc, const Bytes& payload) {
    Bytes out = concat({bytes_of(fourcc.substr(0, 4)), le32(static_cast<std::uint32_t>(payload.size())), payload});
    if (payload.size() & 1) out.push_back(0);
    return out;
}

/// "RIFF", this size field, "WEBP" and the chunks.
inline Bytes webp_file(const std::vector<Bytes>& chunks, std::uint32_t riff_size) {
    Bytes body = bytes_of("WEBP");
    for (const auto& chunk : chunks) body = concat({body, chunk});
    return concat({bytes_of("RIFF"), le32(riff_size), body});
}

/// "RIFF", the true size field, "WEBP" and the chunks.
inline Bytes webp_file(const std::vector<Bytes>& chunks) {
    std::uint32_t size = 4;
    for (const auto& chunk : chunks) size += static_cast<std::uint32_t>(chunk.size());
    return webp_file(chunks, size);
}

/// A "VP8 " payload that starts like a key frame of this size.
inline Bytes vp8_key_frame(std::uint16_t width, std::uint16_t height, std::size_t size = 30) {
    Bytes p = pattern(size, 3);
    p[0] = 0x50;  // bit 0 clear: a key frame
    p[3] = 0x9D, p[4] = 0x01, p[5] = 0x2A;
    p[6] = std::uint8_t(width), p[7] = std::uint8_t(width >> 8), p[8] = std::uint8_t(height),
    p[9] = std::uint8_t(height >> 8);
    return p;
}

/// A "VP8L" payload that starts with the header of this size and alpha bit.
inline Bytes vp8l_payload(std::uint32_t width, std::uint32_t height, bool alpha) {
    const std::uint32_t v = (width - 1) | (height - 1) << 14 | std::uint32_t{alpha} << 28;
    return concat({{0x2F}, le32(v), pattern(6, 1)});
}

/// A 10-byte "VP8X" payload with these flags and this canvas.
inline Bytes vp8x_payload(std::uint8_t flags, std::uint32_t width, std::uint32_t height) {
    --width, --height;
    return {flags,          0, 0, 0, std::uint8_t(width), std::uint8_t(width >> 8), std::uint8_t(width >> 16),
            std::uint8_t(height), std::uint8_t(height >> 8), std::uint8_t(height >> 16)};
}

struct ReadRiffChunk {
    std::string type;
    Bytes payload;
};

/// The chunks of a well-formed WebP file: "RIFF", a size field equal to the length minus 8,
/// "WEBP", then chunks with their pad bytes that end exactly at the end. Empty when it is not one.
inline std::vector<ReadRiffChunk> read_riff_chunks(const Bytes& d) {
    if (d.size() < 12 || Bytes(d.begin(), d.begin() + 4) != bytes_of("RIFF") ||
        Bytes(d.begin() + 8, d.begin() + 12) != bytes_of("WEBP"))
        return {};
    const std::size_t size = std::size_t{d[4]} | std::size_t{d[5]} << 8 | std::size_t{d[6]} << 16 |
                             std::size_t{d[7]} << 24;
    if (size != d.size() - 8) return {};
    std::vector<ReadRiffChunk> out;
    std::size_t pos = 12;
    while (pos < d.size()) {
        if (d.size() - pos < 8) return {};
        const std::size_t length = std::size_t{d[pos + 4]} | std::size_t{d[pos + 5]} << 8 |
                                   std::size_t{d[pos + 6]} << 16 | std::size_t{d[pos + 7]} << 24;
        const std::size_t padded = length + (length & 1);
        if (padded > d.size() - pos - 8) return {};
        if ((length & 1) && d[pos + 8 + length] != 0) return {};
        out.push_back({std::string(d.begin() + std::ptrdiff_t(pos), d.begin() + std::ptrdiff_t(pos + 4)),
                       Bytes(d.begin() + std::ptrdiff_t(pos + 8), d.begin() + std::ptrdiff_t(pos + 8 + length))});
        pos += 8 + padded;
    }
    return out;
}

// JPEG marker segments.

/// FF, the marker, the length field and the contents.
inline Bytes jpeg_segment(std::uint8_t marker, const Bytes& contents) {
    return concat({{0xFF, marker}, be16(static_cast<std::uint32_t>(contents.size() + 2)), contents});
}

inline Bytes app1_exif(const Bytes& block) { return jpeg_segment(0xE1, concat({exif_prefix(), block})); }

inline Bytes app2_icc(std::uint8_t sequence, std::uint8_t count, const Bytes& part) {
    return jpeg_segment(0xE2, concat({bytes_of("ICC_PROFILE\0"sv), {sequence, count}, part}));
}

inline Bytes jfif_segment() { return jpeg_segment(0xE0, concat({bytes_of("JFIF\0"sv), {1, 1, 0, 0, 1, 0, 1, 0, 0}})); }
inline Bytes dqt_segment(std::uint8_t table) { return jpeg_segment(0xDB, concat({{table}, Bytes(64, table + 1)})); }
inline Bytes sof2_segment() { return jpeg_segment(0xC2, {8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}); }
inline Bytes dht_segment() { return jpeg_segment(0xC4, concat({{0x00}, Bytes(16, 0)})); }

/// SOS, entropy-coded bytes with a stuffed FF 00, a restart marker and bytes that look like an
/// APP1 marker, then EOI: everything an editor must keep byte for byte.
inline Bytes jpeg_scan() {
    return {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0xFF,
            0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xD9};
}

/// SOI, the segments, then jpeg_scan().
inline Bytes jpeg_file(std::initializer_list<Bytes> segments) {
    Bytes out = {0xFF, 0xD8};
    for (const auto& s : segments) out = concat({out, s});
    return concat({out, jpeg_scan()});
}

struct ReadSegment {
    std::uint8_t marker = 0;
    Bytes contents;
};

/// The length-carrying segments between SOI and SOS (empty when one runs past the end); `sos`
/// receives the offset of the SOS marker.
inline std::vector<ReadSegment> read_jpeg_segments(const Bytes& d, std::size_t* sos = nullptr) {
    std::vector<ReadSegment> out;
    std::size_t pos = 2;
    while (pos + 4 <= d.size() && d[pos] == 0xFF && d[pos + 1] != 0xDA) {
        const std::size_t length = std::size_t{d[pos + 2]} << 8 | d[pos + 3];
        if (pos + 2 + length > d.size()) return {};
        out.push_back({d[pos + 1], Bytes(d.begin() + std::ptrdiff_t(pos + 4), d.begin() + std::ptrdiff_t(pos + 2 + length))});
        pos += 2 + length;
    }
    if (sos) *sos = pos;
    return out;
}

// PNG chunks.

/// The CRC-32 of the PNG standard (reflected polynomial EDB88320) over the parts, bit by bit.
inline std::uint32_t crc32_of(std::initializer_list<Bytes> parts) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const auto& part : parts)
        for (const std::uint8_t byte : part) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    return ~crc;
}

/// Length, type, data and the CRC over type and data.
inline Bytes png_chunk(std::string_view type, const Bytes& data) {
    const Bytes t = bytes_of(type.substr(0, 4));
    return concat({be32(static_cast<std::uint32_t>(data.size())), t, data, be32(crc32_of({t, data}))});
}

/// The Adler-32 checksum that ends a zlib stream.
inline std::uint32_t adler32_of(const Bytes& data) {
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

/// The data as one zlib stream of stored (uncompressed) deflate blocks.
inline Bytes zlib_pack(const Bytes& data) {
    Bytes out = {0x78, 0x01};
    std::size_t at = 0;
    do {
        const std::size_t length = data.size() - at < 65535 ? data.size() - at : 65535;
        const bool last = at + length == data.size();
        out = concat({out, {std::uint8_t(last ? 1 : 0)}, le16(static_cast<std::uint32_t>(length)),
                      le16(static_cast<std::uint32_t>(~length & 0xFFFF)),
                      Bytes(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + length))});
        at += length;
    } while (at < data.size());
    return concat({out, be32(adler32_of(data))});
}

/// An iCCP chunk: the profile name, its terminator, compression method 0 and the packed profile.
inline Bytes iccp_chunk(const Bytes& profile) {
    return png_chunk("iCCP", concat({bytes_of("Photo profile"), {0, 0}, zlib_pack(profile)}));
}

inline Bytes png_signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

/// The IHDR chunk of an 8-bit image of this colour type.
inline Bytes ihdr_chunk(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type = 2) {
    return png_chunk("IHDR", concat({be32(width), be32(height), {8, colour_type, 0, 0, 0}}));
}

/// The image data of a real 2 x 2 RGB image (for ihdr_chunk(2, 2)).
inline Bytes idat_2x2_chunk() { return png_chunk("IDAT", zlib_pack({0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 9, 9, 9})); }

inline Bytes iend_chunk() { return png_chunk("IEND", {}); }

/// The signature, then the chunks.
inline Bytes png_file(std::initializer_list<Bytes> chunks) {
    Bytes out = png_signature();
    for (const auto& c : chunks) out = concat({out, c});
    return out;
}

struct ReadChunk {
    std::string type;
    Bytes data;
    bool crc_ok = false;
};

/// The chunks after the signature (empty when one runs past the end), each with its CRC checked.
inline std::vector<ReadChunk> read_png_chunks(const Bytes& d) {
    std::vector<ReadChunk> out;
    std::size_t pos = 8;
    while (pos + 12 <= d.size()) {
        const std::size_t length = std::size_t{d[pos]} << 24 | std::size_t{d[pos + 1]} << 16 |
                                   std::size_t{d[pos + 2]} << 8 | d[pos + 3];
        if (pos + 12 + length > d.size()) return {};
        const std::string type(d.begin() + std::ptrdiff_t(pos + 4), d.begin() + std::ptrdiff_t(pos + 8));
        Bytes data(d.begin() + std::ptrdiff_t(pos + 8), d.begin() + std::ptrdiff_t(pos + 8 + length));
        const Bytes whole(d.begin() + std::ptrdiff_t(pos), d.begin() + std::ptrdiff_t(pos + 12 + length));
        const bool crc_ok = png_chunk(type, data) == whole;
        out.push_back({type, std::move(data), crc_ok});
        pos += 12 + length;
    }
    return out;
}

/// The chunk types in order (of PNG or RIFF chunks as read above).
template <class Chunk>
std::vector<std::string> chunk_types(const std::vector<Chunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.type);
    return out;
}

/// The first chunk of this type; null when there is none.
template <class Chunk>
const Chunk* find_chunk(const std::vector<Chunk>& chunks, std::string_view type) {
    for (const auto& c : chunks)
        if (c.type == type) return &c;
    return nullptr;
}

// ---- decoders -------------------------------------------------------------------------------
}  // namespace test_support

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <gif_lib.h>
#include <jpeglib.h>
#include <spng.h>

#include "core/limits.h"

namespace test_support {

/// Little-endian writers for hand-built containers.
inline void put_le16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_le24(Bytes& out, std::uint32_t v) {
    put_le16(out, v);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
}
inline void put_le32(Bytes& out, std::uint32_t v) {
    put_le16(out, v);
    put_le16(out, v >> 16);
}

/// The first `length` bytes.
inline Bytes prefix(const Bytes& bytes, std::size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

/// These pixels' bytes, in order.
inline Bytes rgba_bytes(std::initializer_list<Rgba> pixels) {
    Bytes out;
    for (const Rgba& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// The pixel at `index` of a buffer of RGBA bytes.
inline Rgba rgba_of(const Bytes& pixels, std::size_t index) {
    return {pixels[index * 4], pixels[index * 4 + 1], pixels[index * 4 + 2], pixels[index * 4 + 3]};
}

/// Each channel within `tolerance` of the wanted pixel.
inline ::testing::AssertionResult rgba_near(Rgba got, Rgba want, int tolerance) {
    for (std::size_t i = 0; i < 4; ++i)
        if (std::abs(int{got[i]} - int{want[i]}) > tolerance)
            return ::testing::AssertionFailure() << "got " << rgba_text(got) << " want " << rgba_text(want);
    return ::testing::AssertionSuccess();
}

/// A little-endian TIFF block whose first directory holds only the orientation tag: an EXIF
/// payload as PNG and WebP carry it (a JPEG segment puts "Exif\0\0" before it).
inline Bytes exif_orientation_block(std::uint16_t orientation) {
    return exif_block(false, {orientation_entry(false, orientation)});
}

/// A PNG signature and header chunk (1 x 1, 8-bit RGBA) and nothing after them.
inline Bytes png_header_only() {
    return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0,
            1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1F, 0x15, 0xC4, 0x89};
}

/// A JPEG written by libjpeg at quality 100, every component at full resolution.
struct JpegSpec {
    std::uint32_t width = 0, height = 0;
    int components = 3;
    J_COLOR_SPACE input_space = JCS_RGB;
    std::optional<J_COLOR_SPACE> jpeg_space;  ///< the library's choice when empty
    bool adobe_marker = true;                 ///< written only for four components
    std::vector<Bytes> app1_segments;         ///< APP1 payloads, in order
    Bytes samples;                            ///< width x height x components, top row first
};

inline Bytes jpeg_file(const JpegSpec& spec) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = spec.width;
    cinfo.image_height = spec.height;
    cinfo.input_components = spec.components;
    cinfo.in_color_space = spec.input_space;
    jpeg_set_defaults(&cinfo);
    if (spec.jpeg_space) jpeg_set_colorspace(&cinfo, *spec.jpeg_space);
    cinfo.write_Adobe_marker = spec.adobe_marker && spec.components == 4;
    jpeg_set_quality(&cinfo, 100, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    for (const auto& segment : spec.app1_segments)
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, segment.data(), static_cast<unsigned>(segment.size()));
    const std::size_t stride = std::size_t{spec.width} * static_cast<std::size_t>(spec.components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(spec.samples.data()) + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

/// The JPEG with the size in its baseline frame header (SOF0) patched in place.
inline Bytes jpeg_with_frame_size(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    return jpeg;
}

/// An APP1 payload of EXIF whose first directory holds this orientation.
inline Bytes exif_app1(std::uint16_t orientation) { return concat({exif_prefix(), exif_orientation_block(orientation)}); }

/// `count` copies of one pixel's samples.
inline Bytes repeated_samples(std::size_t count, std::initializer_list<std::uint8_t> pixel) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), pixel);
    return out;
}

/// A 40 x 30 RGB picture, blue (0, 0, 255), with a red (255, 0, 0) 8 x 8 block in the top-left
/// corner and a green (0, 255, 0) one in the top-right corner: every orientation shows it apart.
inline JpegSpec marked_jpeg(std::vector<Bytes> app1_segments = {}) {
    JpegSpec spec;
    spec.width = 40;
    spec.height = 30;
    spec.app1_segments = std::move(app1_segments);
    for (std::uint32_t y = 0; y < spec.height; ++y)
        for (std::uint32_t x = 0; x < spec.width; ++x) {
            using Rgb = std::array<std::uint8_t, 3>;
            const Rgb c = y < 8 && x < 8 ? Rgb{255, 0, 0} : y < 8 && x >= 32 ? Rgb{0, 255, 0} : Rgb{0, 0, 255};
            spec.samples.insert(spec.samples.end(), c.begin(), c.end());
        }
    return spec;
}

/// A PNG written by libspng.
struct PngSpec {
    std::uint32_t width = 0, height = 0;
    std::uint8_t color_type = 0, bit_depth = 8;
    Bytes samples;  ///< rows in PNG order (16-bit samples big-endian), without filter bytes
    std::vector<spng_plte_entry> palette;
    std::optional<spng_trns> trns;
    Bytes exif;  ///< an eXIf chunk when not empty
};

inline Bytes png_file(const PngSpec& spec) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{spec.width, spec.height, spec.bit_depth, spec.color_type, 0, 0, 0};
    EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    if (!spec.palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(spec.palette.size());
        for (std::size_t i = 0; i < spec.palette.size(); ++i) plte.entries[i] = spec.palette[i];
        EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
    }
    if (spec.trns) {
        spng_trns trns = *spec.trns;
        EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
    }
    if (!spec.exif.empty()) {
        spng_exif exif{spec.exif.size(), reinterpret_cast<char*>(const_cast<std::uint8_t*>(spec.exif.data()))};
        EXPECT_EQ(spng_set_exif(ctx, &exif), 0);
    }
    EXPECT_EQ(spng_encode_image(ctx, spec.samples.data(), spec.samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    std::size_t size = 0;
    int error = 0;
    auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    spng_ctx_free(ctx);
    return out;
}

/// An 8-bit RGBA PNG whose header claims this size, followed by a short image chunk of garbage:
/// only its header is sound.
inline Bytes damaged_data_png(std::uint32_t width, std::uint32_t height) {
    return png_file({ihdr_chunk(width, height, 6), png_chunk("IDAT", {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF}), iend_chunk()});
}

/// One frame of a GIF fixture.
struct GifFrameSpec {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<GifPixelType> rows;  ///< width x height indices, in stream order
    int transparent = NO_TRANSPARENT_COLOR;
    bool interlace = false;
    std::vector<GifColorType> local_colours;
};

/// A GIF89a written by giflib: the screen, its global colour map (none when empty) and the frames.
inline Bytes gif_file(int width, int height, const std::vector<GifColorType>& colours,
                      const std::vector<GifFrameSpec>& frames) {
    Bytes out;
    const auto append = [](GifFileType* gif, const GifByteType* data, int length) {
        auto* bytes = static_cast<Bytes*>(gif->UserData);
        bytes->insert(bytes->end(), data, data + length);
        return length;
    };
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append, &error);
    EXPECT_NE(gif, nullptr);
    if (gif == nullptr) return out;
    EGifSetGifVersion(gif, true);
    ColorMapObject* global =
        colours.empty() ? nullptr : GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
    EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 8, 0, global), GIF_OK);
    for (const auto& frame : frames) {
        if (frame.transparent != NO_TRANSPARENT_COLOR) {
            GraphicsControlBlock gcb{};
            gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
            gcb.TransparentColor = frame.transparent;
            GifByteType extension[4];
            const auto length = EGifGCBToExtension(&gcb, extension);
            EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension), GIF_OK);
        }
        ColorMapObject* local =
            frame.local_colours.empty()
                ? nullptr
                : GifMakeMapObject(static_cast<int>(frame.local_colours.size()), frame.local_colours.data());
        EXPECT_EQ(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlace, local),
                  GIF_OK);
        std::vector<GifPixelType> rows = frame.rows;
        for (int y = 0; y < frame.height; ++y)
            EXPECT_EQ(EGifPutLine(gif, rows.data() + static_cast<std::size_t>(y * frame.width), frame.width), GIF_OK);
        GifFreeMapObject(local);
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(global);
    return out;
}

/// A GIF of `count` frames that each cover the whole screen in one colour: frame f in colour
/// f % colours.size().
inline Bytes flat_frames_gif(int width, int height, const std::vector<GifColorType>& colours, int count) {
    std::vector<GifFrameSpec> frames;
    for (int f = 0; f < count; ++f)
        frames.push_back({0, 0, width, height,
                          std::vector<GifPixelType>(static_cast<std::size_t>(width * height),
                                                    static_cast<GifPixelType>(static_cast<std::size_t>(f) % colours.size())),
                          NO_TRANSPARENT_COLOR, false, {}});
    return gif_file(width, height, colours, frames);
}

/// A BMP file with a BITMAPINFOHEADER (40 bytes) or a larger V4/V5 header.
struct BmpSpec {
    std::int32_t width = 0, height = 0;  ///< a negative height stores the rows top first
    std::uint16_t bits = 24;
    std::uint32_t header_size = 40;
    std::uint32_t compression = 0;
    std::array<std::uint32_t, 4> masks{};  ///< R, G, B, A for BI_BITFIELDS / V4 headers
    std::vector<Rgba> palette;
    Bytes pixels;  ///< the stored rows with their padding
};

inline Bytes bmp_file(const BmpSpec& spec) {
    Bytes info;
    put_le32(info, spec.header_size);
    put_le32(info, static_cast<std::uint32_t>(spec.width));
    put_le32(info, static_cast<std::uint32_t>(spec.height));
    put_le16(info, 1);
    put_le16(info, spec.bits);
    put_le32(info, spec.compression);
    put_le32(info, static_cast<std::uint32_t>(spec.pixels.size()));
    put_le32(info, 2835);
    put_le32(info, 2835);
    put_le32(info, static_cast<std::uint32_t>(spec.palette.size()));
    put_le32(info, 0);
    if (spec.header_size >= 108) {
        for (std::uint32_t mask : spec.masks) put_le32(info, mask);
        put_le32(info, 0x73524742);  // "sRGB"
        info.resize(spec.header_size, 0);
    } else if (spec.compression == 3) {
        for (int i = 0; i < 3; ++i) put_le32(info, spec.masks[static_cast<std::size_t>(i)]);
    }
    Bytes palette;
    for (const Rgba& entry : spec.palette) palette.insert(palette.end(), {entry[2], entry[1], entry[0], 0});
    const std::uint32_t offset = static_cast<std::uint32_t>(14 + info.size() + palette.size());
    Bytes out = {'B', 'M'};
    put_le32(out, offset + static_cast<std::uint32_t>(spec.pixels.size()));
    put_le32(out, 0);
    put_le32(out, offset);
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), palette.begin(), palette.end());
    out.insert(out.end(), spec.pixels.begin(), spec.pixels.end());
    return out;
}

/// The image's colours (alpha dropped) as a 24-bit bottom-up BMP, each row padded to four bytes.
inline Bytes bmp_file(const Rgba8Image& image) {
    BmpSpec spec{static_cast<std::int32_t>(image.width), static_cast<std::int32_t>(image.height), 24, 40, 0, {}, {}, {}};
    const std::size_t row = (std::size_t{image.width} * 3 + 3) / 4 * 4;
    for (std::uint32_t y = image.height; y-- > 0;) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const Rgba p = pixel_at(image, x, y);
            spec.pixels.insert(spec.pixels.end(), {p[2], p[1], p[0]});
        }
        spec.pixels.resize(spec.pixels.size() + row - std::size_t{image.width} * 3, 0);
    }
    return bmp_file(spec);
}

/// The bytes in a file of a temporary directory, opened for reading the way the reader route hands
/// a decoder its input; closed and removed at the end.
class StreamFile {
public:
    explicit StreamFile(const Bytes& bytes) {
        write_file(path(), bytes);
        file_ = std::fopen(path().c_str(), "rb");
        EXPECT_NE(file_, nullptr) << path();
    }
    ~StreamFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;
    std::FILE* get() const { return file_; }
    std::filesystem::path path() const { return dir_ / "stream"; }

private:
    TempDir dir_;
    std::FILE* file_ = nullptr;
};

/// `decoder(stream)` on a fresh stream of these bytes.
template <class Decoder>
auto decode_bytes(const Bytes& bytes, Decoder&& decoder) {
    StreamFile stream(bytes);
    return decoder(stream.get());
}

/// The decode of these bytes checked against the header read alone, each on a fresh stream: the
/// same size, alpha and orientation, and width x height pixels. Nothing, after a test failure, when
/// either fails.
template <class ReadHeader, class Decode>
auto decode_with_header(const Bytes& bytes, ReadHeader read_header, Decode decode)
    -> std::optional<typename std::invoke_result_t<Decode, std::FILE*>::value_type> {
    const auto header = decode_bytes(bytes, read_header);
    auto decoded = decode_bytes(bytes, decode);
    EXPECT_TRUE(header.has_value()) << (header ? "" : user_message(header.error()));
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : user_message(decoded.error()));
    if (!header || !decoded) return std::nullopt;
    EXPECT_EQ(header->width, decoded->header.width);
    EXPECT_EQ(header->height, decoded->header.height);
    EXPECT_EQ(header->has_alpha, decoded->header.has_alpha);
    EXPECT_EQ(header->orientation, decoded->header.orientation);
    EXPECT_EQ(decoded->image.width, decoded->header.width);
    EXPECT_EQ(decoded->image.height, decoded->header.height);
    EXPECT_EQ(decoded->image.pixels.size(), std::size_t{decoded->image.width} * decoded->image.height * 4);
    return std::move(*decoded);
}

/// What one decoder makes of one file: the size its header read gives, and the image it decodes.
struct DecoderRun {
    Result<std::pair<std::uint32_t, std::uint32_t>> size;
    Result<Rgba8Image> image;
};

/// Runs one decoder, header read and whole decode, on the file at a path.
using DecoderUnderTest = std::function<DecoderRun(const std::filesystem::path&)>;

/// The header read and the decode of the reader route, each on its own freshly opened stream. A
/// decode that succeeds must report the size of the image it gives.
template <class ReadHeader, class Decode>
DecoderUnderTest reader_decoder(ReadHeader read_header, Decode decode) {
    return [=](const std::filesystem::path& path) {
        DecoderRun run;
        const auto open = [&] {
            std::FILE* file = std::fopen(path.c_str(), "rb");
            EXPECT_NE(file, nullptr) << path;
            return file;
        };
        std::FILE* file = open();
        auto header = read_header(file);
        std::fclose(file);
        if (header)
            run.size = std::pair{header->width, header->height};
        else
            run.size = std::unexpected(header.error());
        file = open();
        auto decoded = decode(file);
        std::fclose(file);
        if (decoded) {
            EXPECT_EQ(decoded->header.width, decoded->image.width);
            EXPECT_EQ(decoded->header.height, decoded->image.height);
            run.image = std::move(decoded->image);
        } else {
            run.image = std::unexpected(decoded.error());
        }
        return run;
    };
}

/// The size-only call and the decoding call, `decode(path, false)` and `decode(path, true)`, of a
/// decoder that reads a path and gives `width`, `height` and the optional `pixels`. A decode that
/// succeeds must give pixels of the size it reports.
template <class Decode>
DecoderUnderTest path_decoder(Decode decode) {
    return [=](const std::filesystem::path& path) {
        DecoderRun run;
        const auto sized = decode(path, false);
        if (sized)
            run.size = std::pair{sized->width, sized->height};
        else
            run.size = std::unexpected(sized.error());
        auto decoded = decode(path, true);
        if (!decoded) {
            run.image = std::unexpected(decoded.error());
        } else if (!decoded->pixels) {
            ADD_FAILURE() << "decoded without pixels";
        } else {
            EXPECT_EQ(decoded->pixels->width, decoded->width);
            EXPECT_EQ(decoded->pixels->height, decoded->height);
            run.image = std::move(*decoded->pixels);
        }
        return run;
    };
}

/// True for a message worded for the user: a fixed message or the detail form.
inline bool is_user_message(std::string_view message) {
    for (std::string_view start : {"无法", "没有", "图片", "文件不存在", "处理失败"})
        if (message.starts_with(start)) return true;
    return false;
}

/// The message with which both the header read and the decode refuse these bytes; a test failure
/// (and the empty text) when either accepts them or the two messages differ.
inline std::string refusal(const DecoderUnderTest& decoder, const Bytes& bytes) {
    TempDir dir;
    write_file(dir / "input", bytes);
    const DecoderRun run = decoder(dir / "input");
    EXPECT_FALSE(run.size.has_value());
    EXPECT_FALSE(run.image.has_value());
    if (run.size || run.image) return {};
    const std::string message = user_message(run.image.error());
    EXPECT_EQ(user_message(run.size.error()), message);
    return message;
}

/// The message with which the decode refuses these bytes while the header read gives this size:
/// damage behind a sound header. A test failure (and the empty text) otherwise.
inline std::string refusal_behind_header(const DecoderUnderTest& decoder, const Bytes& bytes,
                                         std::pair<std::uint32_t, std::uint32_t> size) {
    TempDir dir;
    write_file(dir / "input", bytes);
    const DecoderRun run = decoder(dir / "input");
    EXPECT_TRUE(run.size.has_value()) << user_message(run.size.error());
    if (run.size) {
        EXPECT_EQ(*run.size, size);
    }
    EXPECT_FALSE(run.image.has_value());
    return run.image ? std::string() : user_message(run.image.error());
}

/// The byte positions at which a sweep cuts or damages a file of `size` bytes: all of them for a
/// small file; for a larger one its first and last bytes, where the headers and the end markers
/// lie, and an even spread between.
inline std::vector<std::size_t> sweep_positions(std::size_t size, std::size_t most) {
    std::vector<std::size_t> at;
    if (size <= most) {
        for (std::size_t i = 0; i < size; ++i) at.push_back(i);
        return at;
    }
    const std::size_t edge = most / 4, inner = most - 2 * edge;
    for (std::size_t i = 0; i < edge; ++i) at.push_back(i);
    for (std::size_t k = 0; k < inner; ++k) at.push_back(edge + (size - 2 * edge) * k / inner);
    for (std::size_t i = size - edge; i < size; ++i) at.push_back(i);
    return at;
}

/// Checks one run of a sweep: every refusal worded for the user, a decoded image of width x height
/// pixels within the pixel limit, and the header read agreeing with the decode on the size. True
/// when the decode gave an image.
inline bool check_sweep_run(const DecoderRun& run) {
    if (!run.size) {
        EXPECT_TRUE(is_user_message(user_message(run.size.error()))) << user_message(run.size.error());
    }
    if (!run.image) {
        EXPECT_TRUE(is_user_message(user_message(run.image.error()))) << user_message(run.image.error());
        return false;
    }
    const Rgba8Image& image = *run.image;
    EXPECT_GT(image.width, 0u);
    EXPECT_GT(image.height, 0u);
    EXPECT_LE(std::uint64_t{image.width} * image.height, MAX_PIXELS);
    EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
    if (run.size) {
        EXPECT_EQ(*run.size, std::pair(image.width, image.height));
    }
    return true;
}

/// How far a sweep goes, and which decodes of a file cut short it accepts.
struct SweepRules {
    std::size_t most_positions = 160;  ///< cut lengths, and damaged positions, per file
    /// A prefix at least this long may still decode, and must then give the whole file's pixels.
    std::size_t decodes_whole_from = SIZE_MAX;
    /// A prefix at least this long, and shorter than `decodes_whole_from`, may decode as well, to an
    /// image of the whole file's size: a decoder that takes a cut file for a whole one (an open fault
    /// that the caller names).
    std::size_t cut_file_may_decode_from = SIZE_MAX;
    /// Bytes [first, second) that the damage sweep leaves alone: sizes that damage only makes into
    /// a larger picture, long to decode.
    std::pair<std::size_t, std::size_t> left_alone{0, 0};
};

/// Cuts the file at a spread of lengths and checks that the decoder never takes a cut file for a
/// whole one (within the rules), and words every refusal for the user.
inline void expect_cut_files_refused(const DecoderUnderTest& decoder, const Bytes& file, std::string_view name,
                                     const SweepRules& rules = {}) {
    TempDir dir;
    const auto path = dir / name;
    write_file(path, file);
    const DecoderRun whole = decoder(path);
    ASSERT_TRUE(whole.image.has_value()) << user_message(whole.image.error());
    ASSERT_TRUE(whole.size.has_value()) << user_message(whole.size.error());
    const Rgba8Image& want = *whole.image;
    for (const std::size_t length : sweep_positions(file.size(), rules.most_positions)) {
        SCOPED_TRACE(::testing::Message() << "cut to " << length << " of " << file.size() << " bytes");
        write_file(path, prefix(file, length));
        const DecoderRun run = decoder(path);
        if (!check_sweep_run(run)) continue;
        if (length >= rules.decodes_whole_from) {
            EXPECT_EQ(*run.image, want);
        } else {
            EXPECT_GE(length, rules.cut_file_may_decode_from) << "a cut file decoded";
            EXPECT_EQ(run.image->width, want.width);
            EXPECT_EQ(run.image->height, want.height);
        }
    }
}

/// Overwrites the bytes at a spread of positions with 0x00, 0x7F and 0xFF and checks that the
/// decoder either refuses the file with a message for the user or decodes an image of the size its
/// header read reports, holding width x height pixels within the pixel limit.
inline void expect_damaged_files_decode_or_fail_cleanly(const DecoderUnderTest& decoder, const Bytes& file,
                                                        std::string_view name, const SweepRules& rules = {}) {
    TempDir dir;
    const auto path = dir / name;
    for (const std::size_t at : sweep_positions(file.size(), rules.most_positions)) {
        if (at >= rules.left_alone.first && at < rules.left_alone.second) continue;
        for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
            if (file[at] == value) continue;
            SCOPED_TRACE(::testing::Message() << "byte " << at << " set to " << +value);
            Bytes bytes = file;
            bytes[at] = value;
            write_file(path, bytes);
            check_sweep_run(decoder(path));
        }
    }
}

// ---- encoders -------------------------------------------------------------------------------

/// The chunks of a whole, well-formed PNG stream (signature, every CRC right, nothing after the
/// last chunk); empty otherwise.
inline std::vector<ReadChunk> strict_png_chunks(const Bytes& png) {
    if (png.size() < 8 || !std::equal(png.begin(), png.begin() + 8, png_signature().begin())) return {};
    auto chunks = read_png_chunks(png);
    std::size_t length = 8;
    for (const ReadChunk& chunk : chunks) {
        if (!chunk.crc_ok) return {};
        length += 12 + chunk.data.size();
    }
    if (length != png.size()) return {};
    return chunks;
}

/// Colour ramps whose alpha runs through every level, the first four columns fully transparent.
inline Rgba8Image alpha_levels_image(std::uint32_t width, std::uint32_t height) {
    return make_image(width, height, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x * 4);
        p[1] = static_cast<std::uint8_t>(y * 5);
        p[2] = static_cast<std::uint8_t>(x * 3 + y * 2);
        p[3] = static_cast<std::uint8_t>(x < 4 ? 0 : (x * 7 + y * 11) % 256);
    });
}

// ---- batch and command line -----------------------------------------------------------------

}  // namespace test_support

// What the helpers of this section need beyond the headers above.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <sys/stat.h>

namespace test_support {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

/// What a run of the built program changes around it.
struct CliSetup {
    /// Runs in the child just before the program starts, its standard descriptors in place: only
    /// calls that are safe between fork and exec (setrlimit, close, fcntl and the like).
    std::function<void()> in_child;
    /// Runs in the test once the program has started and before its output is read, with the
    /// child's process id and the read ends of its standard output and error.
    std::function<void(pid_t child, int out, int err)> before_reading;
};

/// Runs the built kestrin-cli with these arguments in `cwd` (empty: the current directory),
/// standard input on /dev/null, after `setup`, and collects both output streams and the exit status
/// (128 + the signal for a program that a signal ended). Safe to call from several threads at once.
inline RunResult run_cli_with(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                              const CliSetup& setup) {
    // Everything the child needs is made before the fork: it allocates nothing.
    std::string program = KESTRIN_CLI_PATH;
    std::vector<std::string> copies = args;
    std::vector<char*> argv{program.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir = cwd.native();

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (devnull > 2) ::close(devnull);
        if (setup.in_child) setup.in_child();
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult result;
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    if (setup.before_reading) setup.before_reading(pid, out_pipe[0], err_pipe[0]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

/// Runs the built kestrin-cli with these arguments in `cwd` (empty: the current directory),
/// standard input on /dev/null, and collects both output streams and the exit status.
inline RunResult run_cli(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}) {
    return run_cli_with(args, cwd, {});
}

/// The JPEG with an EXIF APP1 segment holding only the orientation tag, inserted after SOI.
inline Bytes jpeg_with_orientation(Bytes jpeg, std::uint16_t orientation) {
    const Bytes segment = app1_exif(exif_orientation_block(orientation));
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

/// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// The process's file mode creation mask.
inline mode_t current_umask() {
    const mode_t old = ::umask(0);
    ::umask(old);
    return old;
}

/// An argument list as one line for a trace: each argument in brackets.
inline std::string bracketed(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

/// The piece `times` times over.
inline std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

/// The lines of a text without their line feeds; an unterminated last line counts too.
inline std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

/// Makes `dir` the working directory while it lives, so that relative paths are read as written.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace test_support
