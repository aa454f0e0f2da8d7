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

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs the built kestrin-cli with these arguments in `cwd` (empty: the current directory),
/// standard input closed, and collects both output streams and the exit status.
inline RunResult run_cli(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        std::vector<char*> argv;
        std::string program = KESTRIN_CLI_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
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

/// A 300-byte block that stands in for an ICC profile.
inline const Bytes& icc_profile() {
    static const Bytes profile = pattern(300, 11);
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
    return {tag, type, count, type == 3 ? concat({u16_in(big_endian, value), {0, 0}}) : u32_in(big_endian, value)};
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

// ---- encoders -------------------------------------------------------------------------------

// ---- batch and command line -----------------------------------------------------------------

}  // namespace test_support
