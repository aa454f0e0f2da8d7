/*
 * Splits a PNG file into its chunks up to IEND plus an unparsed tail, reads and replaces the eXIf
 * and iCCP chunks, and writes the file back with each chunk's stored CRC. Parsed chunks view the
 * caller's bytes. Chunks made by the setters keep their data in `owned` and get a computed CRC, so
 * both the source bytes and the PngChunks must stay alive until write_png_chunks runs. The iCCP
 * profile goes through zlib both ways: inflate_zlib measures before it allocates, and
 * set_png_icc_profile deflates into a compressBound-sized buffer. CRCs of parsed chunks are
 * neither checked nor recomputed.
 */
#include "fmt/png_chunks.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <zlib.h>

#include "fmt/bytes.h"
#include "util/owned.h"

namespace {

using ByteSpan = std::span<const std::uint8_t>;

// PNG chunk lengths are limited to 2^31 - 1.
constexpr std::uint32_t CHUNK_MAX = 0x7FFF'FFFF;
constexpr std::size_t CHUNK_OVERHEAD = 12;  // length, type, CRC

bool is_type(const PngChunk& chunk, std::string_view type) { return std::memcmp(chunk.type.data(), type.data(), 4) == 0; }

// The data moves into `owned` first, so that chunk.data, a view, points at bytes the PngChunks
// keeps alive.
PngChunk make_chunk(PngChunks& png, std::string_view type, Bytes data) {
    png.owned.push_back(std::make_unique<Bytes>(std::move(data)));
    PngChunk chunk;
    std::memcpy(chunk.type.data(), type.data(), 4);
    chunk.data = *png.owned.back();
    chunk.crc = png_chunk_crc(type, chunk.data);
    return chunk;
}

// The zlib stream inflated; nothing when it is malformed, cut short or inflates to more than `limit`.
std::optional<Bytes> inflate_zlib(ByteSpan in, std::size_t limit) {
    // avail_in is a zlib uInt, so larger input is refused instead of being truncated.
    if (in.size() > 0xFFFF'FFFFu) return std::nullopt;
    // Two passes: the first only measures, so a bomb costs time but never memory; the second fills an
    // exactly sized buffer.
    const auto run = [&](std::uint8_t* out, std::size_t capacity) -> std::optional<std::size_t> {
        z_stream stream{};
        if (inflateInit(&stream) != Z_OK) return std::nullopt;
        const Owned<z_stream, inflateEnd> guard(&stream);
        stream.next_in = const_cast<Bytef*>(in.data());
        stream.avail_in = static_cast<uInt>(in.size());
        // Output of the measuring pass lands here and is thrown away, so its memory stays at 16
        // KiB however far the stream inflates.
        std::uint8_t scratch[1 << 14];
        for (;;) {
            const std::size_t done = stream.total_out;
            if (out) {
                stream.next_out = out + done;
                // avail_out is a uInt too, so each call gets at most a 1 GiB window. A stream
                // needing more than `capacity` is left with no room, inflate returns an error and
                // the pass fails.
                stream.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity - done, 1u << 30));
            } else {
                stream.next_out = scratch;
                stream.avail_out = sizeof scratch;
            }
            const int result = inflate(&stream, Z_NO_FLUSH);
            if (stream.total_out > limit) return std::nullopt;
            if (result == Z_STREAM_END) return std::size_t(stream.total_out);
            // Input that ends before the stream does leaves inflate unable to progress, and the
            // Z_BUF_ERROR it returns ends here as a failure; bytes after the stream's end are
            // ignored.
            if (result != Z_OK) return std::nullopt;
        }
    };
    const auto size = run(nullptr, 0);
    if (!size) return std::nullopt;
    if (*size == 0) return Bytes{};
    Bytes out(*size);
    // Both passes decode the same input, so a differing size can only come from a failure in the
    // second pass.
    if (run(out.data(), out.size()) != size) return std::nullopt;
    return out;
}

}  // namespace

bool is_png_file(std::span<const std::uint8_t> data) {
    return data.size() >= PNG_SIGNATURE.size() && std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), data.begin());
}

std::optional<PngChunks> parse_png_chunks(std::span<const std::uint8_t> d) {
    if (!is_png_file(d)) return std::nullopt;
    PngChunks png;
    std::size_t pos = PNG_SIGNATURE.size();
    while (pos < d.size()) {
        if (d.size() - pos < CHUNK_OVERHEAD) return std::nullopt;
        const std::uint32_t length = load_be<4>(&d[pos]);
        // The length must leave room for the 12 bytes of overhead: with 20 bytes left from pos, a
        // length above 8 is refused.
        if (length > CHUNK_MAX || length > d.size() - pos - CHUNK_OVERHEAD) return std::nullopt;
        PngChunk chunk;
        std::memcpy(chunk.type.data(), d.data() + pos + 4, 4);
        chunk.data = d.subspan(pos + 8, length);
        chunk.crc = load_be<4>(&d[pos + 8 + length]);
        pos += CHUNK_OVERHEAD + std::size_t(length);
        png.chunks.push_back(chunk);
        // Stops at the first IEND, and anything after it goes to tail unparsed; without IEND the
        // loop runs to the end of the data and tail stays empty.
        if (is_type(chunk, "IEND")) {
            png.tail = d.subspan(pos);
            break;
        }
    }
    // A file that is only the signature has no chunks and is refused.
    if (png.chunks.empty()) return std::nullopt;
    return png;
}

std::optional<Bytes> png_exif_block(const PngChunks& png) {
    for (const auto& chunk : png.chunks)
        if (is_type(chunk, "eXIf")) return Bytes(chunk.data.begin(), chunk.data.end());
    return std::nullopt;
}

std::optional<Bytes> png_icc_profile(const PngChunks& png) {
    const auto it = std::ranges::find_if(png.chunks, [](const PngChunk& ch) { return is_type(ch, "iCCP"); });
    if (it == png.chunks.end()) return std::nullopt;
    // The profile name, its terminator, the compression method 0, then the zlib stream.
    const ByteSpan data = it->data;
    const auto zero = std::ranges::find(data, std::uint8_t{0});
    if (zero == data.end()) return std::nullopt;
    // For data "icc" 00 00 followed by the stream, the terminator is at 3, the method byte at 4,
    // and the zlib stream starts at 5.
    const std::size_t method = static_cast<std::size_t>(zero - data.begin()) + 1;
    if (method >= data.size() || data[method] != 0) return std::nullopt;
    auto profile = inflate_zlib(data.subspan(method + 1), ICC_INFLATE_LIMIT);
    // An empty inflated profile counts as absent.
    if (!profile || profile->empty()) return std::nullopt;
    return profile;
}

bool set_png_exif_block(PngChunks& png, std::span<const std::uint8_t> exif) {
    if (exif.size() > CHUNK_MAX) return false;
    std::erase_if(png.chunks, [](const PngChunk& ch) { return is_type(ch, "eXIf"); });
    PngChunk chunk = make_chunk(png, "eXIf", Bytes(exif.begin(), exif.end()));
    // The new chunk goes just before IEND when IEND is last, else at the end.
    if (!png.chunks.empty() && is_type(png.chunks.back(), "IEND"))
        png.chunks.insert(png.chunks.end() - 1, chunk);
    else
        png.chunks.push_back(chunk);
    return true;
}

bool set_png_icc_profile(PngChunks& png, std::span<const std::uint8_t> icc) {
    const auto has_ihdr = [&] { return std::ranges::any_of(png.chunks, [](const PngChunk& ch) { return is_type(ch, "IHDR"); }); };
    // Like the size checks below, this comes before the erase, so a refusal leaves the chunk list
    // as it was; the profile length must fit zlib's uLong.
    if (icc.size() > 0xFFFF'FFFFu || !has_ihdr()) return false;
    constexpr std::string_view header{"icc\0\0", 5};  // profile name, its terminator, compression method 0
    uLongf packed_size = compressBound(static_cast<uLong>(icc.size()));
    Bytes data(header.size() + packed_size);
    std::memcpy(data.data(), header.data(), header.size());
    // compress2 sets packed_size to the actual compressed length, which the resize then keeps.
    if (compress2(data.data() + header.size(), &packed_size, icc.data(), static_cast<uLong>(icc.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    data.resize(header.size() + packed_size);
    if (data.size() > CHUNK_MAX) return false;
    std::erase_if(png.chunks, [](const PngChunk& ch) { return is_type(ch, "iCCP"); });
    const auto ihdr = std::ranges::find_if(png.chunks, [](const PngChunk& ch) { return is_type(ch, "IHDR"); });
    // has_ihdr passed and the erase removed only iCCP chunks, so ihdr is a real chunk and the new
    // one goes right after the first IHDR.
    png.chunks.insert(ihdr + 1, make_chunk(png, "iCCP", std::move(data)));
    return true;
}

Bytes write_png_chunks(const PngChunks& png) {
    std::size_t size = PNG_SIGNATURE.size() + png.tail.size();
    for (const auto& chunk : png.chunks) size += CHUNK_OVERHEAD + chunk.data.size();
    Bytes out;
    out.reserve(size);
    put_bytes(out, PNG_SIGNATURE);
    for (const auto& chunk : png.chunks) {
        // The stored CRC goes out unchanged, whether it was parsed or computed by make_chunk.
        put_be<4>(out, static_cast<std::uint32_t>(chunk.data.size()));
        out.insert(out.end(), chunk.type.begin(), chunk.type.end());
        put_bytes(out, chunk.data);
        put_be<4>(out, chunk.crc);
    }
    put_bytes(out, png.tail);
    return out;
}

std::uint32_t png_chunk_crc(std::string_view type, std::span<const std::uint8_t> data) {
    // `type` must hold at least 4 characters; only those and the data are covered, not the length
    // field.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    // zlib takes a null buffer (what an empty span holds) as a request for its start value.
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    return static_cast<std::uint32_t>(crc);
}

void put_png_chunk(Bytes& out, std::string_view type, std::span<const std::uint8_t> data) {
    put_be<4>(out, static_cast<std::uint32_t>(data.size()));
    put_bytes(out, type.substr(0, 4));
    put_bytes(out, data);
    put_be<4>(out, png_chunk_crc(type, data));
}
