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

// ---- decoders -------------------------------------------------------------------------------

// ---- encoders -------------------------------------------------------------------------------

/// One chunk of a PNG stream as the test read it: its type and its data.
struct PngChunkBytes {
    std::string type;
    Bytes data;
};

/// The chunks of a PNG stream, every CRC checked; empty when the stream is not a well-formed chunk
/// sequence (no signature, a chunk that runs past the end, a wrong CRC or bytes after the last chunk).
inline std::vector<PngChunkBytes> read_png_chunks(const Bytes& png) {
    const auto be32 = [&png](std::size_t at) {
        return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
               png[at + 3];
    };
    // CRC-32 (reflected, polynomial 0xEDB88320) bit by bit, independent of the program's writer.
    const auto chunk_crc = [&png](std::size_t at, std::size_t size) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t i = at; i < at + size; ++i) {
            crc ^= png[i];
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return crc ^ 0xFFFFFFFFu;
    };
    constexpr std::string_view signature("\x89PNG\r\n\x1A\n", 8);
    if (png.size() < 8 || std::string_view(reinterpret_cast<const char*>(png.data()), 8) != signature) return {};
    std::vector<PngChunkBytes> chunks;
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::size_t length = be32(at);
        if (length > png.size() - at - 12) return {};
        if (chunk_crc(at + 4, length + 4) != be32(at + 8 + length)) return {};
        chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                          Bytes(png.begin() + at + 8, png.begin() + at + 8 + length)});
        at += 12 + length;
    }
    if (at != png.size()) return {};
    return chunks;
}

/// The first chunk of this type; nullptr when there is none.
inline const PngChunkBytes* find_png_chunk(const std::vector<PngChunkBytes>& chunks, std::string_view type) {
    for (const PngChunkBytes& chunk : chunks)
        if (chunk.type == type) return &chunk;
    return nullptr;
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
#include <sys/stat.h>

namespace test_support {

/// The JPEG with an EXIF APP1 segment holding only the orientation tag, inserted after SOI.
inline Bytes jpeg_with_orientation(Bytes jpeg, std::uint16_t orientation) {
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
