#include "image/metadata.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <zlib.h>

#include "util/owned.h"

// ---- container-metadata editor: JPEG segments and PNG chunks ----

namespace {

using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::string_view EXIF_PREFIX{"Exif\0\0", 6};
constexpr std::string_view ICC_TAG{"ICC_PROFILE\0", 12};
constexpr std::size_t ICC_HEADER_SIZE = 14;     // tag, sequence number, segment count
constexpr std::size_t ICC_CHUNK_MAX = 65519;    // 65535 - length field - ICC header
constexpr std::size_t JPEG_CONTENTS_MAX = 65533;
constexpr std::size_t JPEG_INSERT_INDEX = 3;    // the fourth segment after SOI
constexpr std::uint32_t PNG_CHUNK_MAX = 0x7FFF'FFFF;

constexpr std::uint8_t APP1 = 0xE1;
constexpr std::uint8_t APP2 = 0xE2;
constexpr std::uint8_t SOS = 0xDA;
constexpr std::uint8_t EOI = 0xD9;

bool starts_with(ByteSpan data, std::string_view prefix) {
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

bool is_type(const PngChunk& chunk, std::string_view type) {
    return std::memcmp(chunk.type.data(), type.data(), 4) == 0;
}

std::uint32_t be16(ByteSpan d, std::size_t pos) { return std::uint32_t(d[pos]) << 8 | d[pos + 1]; }

std::uint32_t be32(ByteSpan d, std::size_t pos) {
    return std::uint32_t(d[pos]) << 24 | std::uint32_t(d[pos + 1]) << 16 | std::uint32_t(d[pos + 2]) << 8 | d[pos + 3];
}

void put_be16(Bytes& out, std::size_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

void append(Bytes& out, ByteSpan data) { out.insert(out.end(), data.begin(), data.end()); }

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

/// Keeps new contents alive inside the container and returns a view of them.
ByteSpan keep(std::vector<std::unique_ptr<Bytes>>& owned, Bytes bytes) {
    owned.push_back(std::make_unique<Bytes>(std::move(bytes)));
    return *owned.back();
}

// ---- JPEG ----

/// RSTn and TEM carry no length field.
bool is_standalone(std::uint8_t marker) { return (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01; }

std::optional<JpegContainer> parse_jpeg(ByteSpan d) {
    JpegContainer c;
    std::size_t pos = 2;
    for (;;) {
        if (pos >= d.size() || d[pos] != 0xFF) return std::nullopt;
        while (pos < d.size() && d[pos] == 0xFF) ++pos;  // fill bytes
        if (pos >= d.size()) return std::nullopt;
        const std::uint8_t marker = d[pos];
        if (marker == SOS || marker == EOI) {
            c.tail = d.subspan(pos - 1);
            return c;
        }
        ++pos;
        if (marker == 0x00 || marker == 0xD8) return std::nullopt;
        if (is_standalone(marker)) {
            c.segments.push_back({marker, {}});
            continue;
        }
        if (d.size() - pos < 2) return std::nullopt;
        const std::size_t length = be16(d, pos);
        if (length < 2 || length > d.size() - pos) return std::nullopt;
        c.segments.push_back({marker, d.subspan(pos + 2, length - 2)});
        pos += length;
    }
}

bool is_jpeg_exif(const JpegSegment& s) { return s.marker == APP1 && starts_with(s.contents, EXIF_PREFIX); }

bool is_jpeg_icc(const JpegSegment& s) { return s.marker == APP2 && starts_with(s.contents, ICC_TAG); }

std::optional<Bytes> jpeg_exif(const JpegContainer& c) {
    for (const auto& s : c.segments)
        if (is_jpeg_exif(s)) return Bytes(s.contents.begin() + EXIF_PREFIX.size(), s.contents.end());
    return std::nullopt;
}

std::optional<Bytes> jpeg_icc(const JpegContainer& c) {
    std::vector<std::pair<std::uint8_t, ByteSpan>> parts;
    for (const auto& s : c.segments) {
        if (!is_jpeg_icc(s)) continue;
        if (s.contents.size() < ICC_HEADER_SIZE) return std::nullopt;
        parts.emplace_back(s.contents[12], s.contents.subspan(ICC_HEADER_SIZE));
    }
    std::ranges::stable_sort(parts, {}, &std::pair<std::uint8_t, ByteSpan>::first);
    Bytes profile;
    for (const auto& [sequence, data] : parts) append(profile, data);
    if (profile.empty()) return std::nullopt;
    return profile;
}

void insert_jpeg_segment(JpegContainer& c, std::uint8_t marker, Bytes contents) {
    const auto at = std::min(JPEG_INSERT_INDEX, c.segments.size());
    c.segments.insert(c.segments.begin() + static_cast<std::ptrdiff_t>(at), {marker, keep(c.owned, std::move(contents))});
}

bool set_jpeg_exif(JpegContainer& c, ByteSpan exif) {
    if (exif.size() > JPEG_CONTENTS_MAX - EXIF_PREFIX.size()) return false;
    std::erase_if(c.segments, is_jpeg_exif);
    Bytes contents;
    contents.reserve(EXIF_PREFIX.size() + exif.size());
    append(contents, EXIF_PREFIX);
    append(contents, exif);
    insert_jpeg_segment(c, APP1, std::move(contents));
    return true;
}

bool set_jpeg_icc(JpegContainer& c, ByteSpan icc) {
    const std::size_t count = (icc.size() + ICC_CHUNK_MAX - 1) / ICC_CHUNK_MAX;
    if (count > 255) return false;  // the segment count is one byte
    std::erase_if(c.segments, is_jpeg_icc);
    for (std::size_t i = 0; i < count; ++i) {
        const auto part = icc.subspan(i * ICC_CHUNK_MAX, std::min(ICC_CHUNK_MAX, icc.size() - i * ICC_CHUNK_MAX));
        Bytes contents;
        contents.reserve(ICC_HEADER_SIZE + part.size());
        append(contents, ICC_TAG);
        contents.push_back(std::uint8_t(i + 1));
        contents.push_back(std::uint8_t(count));
        append(contents, part);
        insert_jpeg_segment(c, APP2, std::move(contents));
    }
    return true;
}

Bytes write_jpeg(const JpegContainer& c) {
    std::size_t size = 2 + c.tail.size();
    for (const auto& s : c.segments) size += 4 + s.contents.size();
    Bytes out;
    out.reserve(size);
    out.push_back(0xFF);
    out.push_back(0xD8);
    for (const auto& s : c.segments) {
        out.push_back(0xFF);
        out.push_back(s.marker);
        if (is_standalone(s.marker)) continue;
        put_be16(out, s.contents.size() + 2);
        append(out, s.contents);
    }
    append(out, c.tail);
    return out;
}

// ---- PNG ----

std::uint32_t chunk_crc(std::string_view type, ByteSpan data) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    return static_cast<std::uint32_t>(crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

PngChunk make_chunk(PngContainer& c, std::string_view type, Bytes data) {
    PngChunk chunk;
    std::memcpy(chunk.type.data(), type.data(), 4);
    chunk.data = keep(c.owned, std::move(data));
    chunk.crc = chunk_crc(type, chunk.data);
    return chunk;
}

std::optional<PngContainer> parse_png(ByteSpan d) {
    PngContainer c;
    std::size_t pos = sizeof PNG_SIGNATURE;
    while (pos < d.size()) {
        if (d.size() - pos < 12) return std::nullopt;
        const std::uint32_t length = be32(d, pos);
        if (length > PNG_CHUNK_MAX || length > d.size() - pos - 12) return std::nullopt;
        PngChunk chunk;
        std::memcpy(chunk.type.data(), d.data() + pos + 4, 4);
        chunk.data = d.subspan(pos + 8, length);
        chunk.crc = be32(d, pos + 8 + length);
        pos += 12 + std::size_t(length);
        c.chunks.push_back(chunk);
        if (is_type(chunk, "IEND")) {
            c.tail = d.subspan(pos);
            break;
        }
    }
    if (c.chunks.empty()) return std::nullopt;
    return c;
}

std::optional<Bytes> png_exif(const PngContainer& c) {
    for (const auto& chunk : c.chunks)
        if (is_type(chunk, "eXIf")) return Bytes(chunk.data.begin(), chunk.data.end());
    return std::nullopt;
}

std::optional<Bytes> png_icc(const PngContainer& c) {
    const auto it = std::ranges::find_if(c.chunks, [](const PngChunk& ch) { return is_type(ch, "iCCP"); });
    if (it == c.chunks.end()) return std::nullopt;
    const ByteSpan data = it->data;
    const auto zero = std::ranges::find(data, std::uint8_t{0});
    if (zero == data.end()) return std::nullopt;
    const std::size_t method = static_cast<std::size_t>(zero - data.begin()) + 1;
    if (method >= data.size() || data[method] != 0) return std::nullopt;
    auto profile = inflate_zlib(data.subspan(method + 1), ICC_INFLATE_LIMIT);
    if (!profile || profile->empty()) return std::nullopt;
    return profile;
}

bool set_png_exif(PngContainer& c, ByteSpan exif) {
    if (exif.size() > PNG_CHUNK_MAX) return false;
    std::erase_if(c.chunks, [](const PngChunk& ch) { return is_type(ch, "eXIf"); });
    PngChunk chunk = make_chunk(c, "eXIf", Bytes(exif.begin(), exif.end()));
    if (!c.chunks.empty() && is_type(c.chunks.back(), "IEND"))
        c.chunks.insert(c.chunks.end() - 1, chunk);
    else
        c.chunks.push_back(chunk);
    return true;
}

bool set_png_icc(PngContainer& c, ByteSpan icc) {
    if (icc.size() > 0xFFFF'FFFFu || std::ranges::none_of(c.chunks, [](const PngChunk& ch) { return is_type(ch, "IHDR"); }))
        return false;
    constexpr std::string_view header{"icc\0\0", 5};  // profile name, its terminator, compression method 0
    uLongf packed_size = compressBound(static_cast<uLong>(icc.size()));
    Bytes data(header.size() + packed_size);
    std::memcpy(data.data(), header.data(), header.size());
    if (compress2(data.data() + header.size(), &packed_size, icc.data(), static_cast<uLong>(icc.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    data.resize(header.size() + packed_size);
    if (data.size() > PNG_CHUNK_MAX) return false;
    std::erase_if(c.chunks, [](const PngChunk& ch) { return is_type(ch, "iCCP"); });
    const auto ihdr = std::ranges::find_if(c.chunks, [](const PngChunk& ch) { return is_type(ch, "IHDR"); });
    c.chunks.insert(ihdr + 1, make_chunk(c, "iCCP", std::move(data)));
    return true;
}

Bytes write_png(const PngContainer& c) {
    std::size_t size = sizeof PNG_SIGNATURE + c.tail.size();
    for (const auto& chunk : c.chunks) size += 12 + chunk.data.size();
    Bytes out;
    out.reserve(size);
    out.insert(out.end(), std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE));
    for (const auto& chunk : c.chunks) {
        put_be32(out, static_cast<std::uint32_t>(chunk.data.size()));
        out.insert(out.end(), chunk.type.begin(), chunk.type.end());
        append(out, chunk.data);
        put_be32(out, chunk.crc);
    }
    append(out, c.tail);
    return out;
}


template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

std::optional<Bytes> inflate_zlib(std::span<const std::uint8_t> in, std::size_t limit) {
    if (in.size() > 0xFFFF'FFFFu) return std::nullopt;
    // Two passes: the first only measures, so a bomb costs time but never memory; the second fills an
    // exactly sized buffer.
    const auto run = [&](std::uint8_t* out, std::size_t capacity) -> std::optional<std::size_t> {
        z_stream stream{};
        if (inflateInit(&stream) != Z_OK) return std::nullopt;
        const Owned<z_stream, inflateEnd> guard(&stream);
        stream.next_in = const_cast<Bytef*>(in.data());
        stream.avail_in = static_cast<uInt>(in.size());
        std::uint8_t scratch[1 << 14];
        for (;;) {
            const std::size_t done = stream.total_out;
            if (out) {
                stream.next_out = out + done;
                stream.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity - done, 1u << 30));
            } else {
                stream.next_out = scratch;
                stream.avail_out = sizeof scratch;
            }
            const int result = inflate(&stream, Z_NO_FLUSH);
            if (stream.total_out > limit) return std::nullopt;
            if (result == Z_STREAM_END) return std::size_t(stream.total_out);
            if (result != Z_OK) return std::nullopt;
        }
    };
    const auto size = run(nullptr, 0);
    if (!size) return std::nullopt;
    if (*size == 0) return Bytes{};
    Bytes out(*size);
    if (run(out.data(), out.size()) != size) return std::nullopt;
    return out;
}

std::optional<MetaContainer> parse_container(std::span<const std::uint8_t> data) {
    if (data.size() > 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        if (auto jpeg = parse_jpeg(data)) return MetaContainer(std::move(*jpeg));
        return std::nullopt;
    }
    if (data.size() > 7 && std::memcmp(data.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0) {
        if (auto png = parse_png(data)) return MetaContainer(std::move(*png));
    }
    return std::nullopt;
}

std::optional<Bytes> container_exif(const MetaContainer& container) {
    return std::visit(Overload{[](const JpegContainer& c) { return jpeg_exif(c); },
                               [](const PngContainer& c) { return png_exif(c); }},
                      container);
}

std::optional<Bytes> container_icc(const MetaContainer& container) {
    return std::visit(Overload{[](const JpegContainer& c) { return jpeg_icc(c); },
                               [](const PngContainer& c) { return png_icc(c); }},
                      container);
}

bool set_container_exif(MetaContainer& container, std::span<const std::uint8_t> exif) {
    return std::visit(Overload{[&](JpegContainer& c) { return set_jpeg_exif(c, exif); },
                               [&](PngContainer& c) { return set_png_exif(c, exif); }},
                      container);
}

bool set_container_icc(MetaContainer& container, std::span<const std::uint8_t> icc) {
    return std::visit(Overload{[&](JpegContainer& c) { return set_jpeg_icc(c, icc); },
                               [&](PngContainer& c) { return set_png_icc(c, icc); }},
                      container);
}

Bytes write_container(const MetaContainer& container) {
    return std::visit(Overload{[](const JpegContainer& c) { return write_jpeg(c); },
                               [](const PngContainer& c) { return write_png(c); }},
                      container);
}

// ---- RIFF/WebP and the carry-over ----

namespace {

/// A RIFF chunk as a view into the file it came from.
struct ChunkView {
    std::array<char, 4> fourcc{};
    ByteSpan payload;

    bool is(std::string_view name) const { return std::memcmp(fourcc.data(), name.data(), 4) == 0; }
};

std::uint32_t le16(ByteSpan d, std::size_t pos) { return std::uint32_t(d[pos]) | std::uint32_t(d[pos + 1]) << 8; }

std::uint32_t le24(ByteSpan d, std::size_t pos) { return le16(d, pos) | std::uint32_t(d[pos + 2]) << 16; }

std::uint32_t le32(ByteSpan d, std::size_t pos) { return le24(d, pos) | std::uint32_t(d[pos + 3]) << 24; }

void put_le32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(v >> shift));
}

bool has_webp_magic(ByteSpan d) {
    return d.size() >= 12 && std::memcmp(d.data(), "RIFF", 4) == 0 && std::memcmp(d.data() + 8, "WEBP", 4) == 0;
}

std::optional<std::vector<ChunkView>> walk_webp_chunks(ByteSpan data) {
    if (!has_webp_magic(data)) return std::nullopt;
    const std::uint64_t riff_size = le32(data, 4);
    if (riff_size < 4) return std::nullopt;
    const std::uint64_t limit = std::min<std::uint64_t>(riff_size + 8, data.size());
    if (limit < 20) return std::nullopt;
    std::vector<ChunkView> chunks;
    std::uint64_t pos = 12;
    do {
        const std::uint64_t length = le32(data, pos + 4);
        const std::uint64_t end = pos + 8 + length;
        if (end > limit) return std::nullopt;
        ChunkView chunk;
        std::memcpy(chunk.fourcc.data(), data.data() + pos, 4);
        chunk.payload = data.subspan(pos + 8, length);
        chunks.push_back(chunk);
        pos = end + ((length & 1) != 0 && end < limit ? 1 : 0);
    } while (pos + 8 <= limit);
    return chunks;
}

const ChunkView* first_chunk(const std::vector<ChunkView>& chunks, std::string_view name) {
    const auto it = std::ranges::find_if(chunks, [&](const ChunkView& c) { return c.is(name); });
    return it == chunks.end() ? nullptr : &*it;
}

/// Sets the first IFD0 orientation entry (SHORT, count 1) to 1; a block whose IFD0 cannot be walked stays as is.
void reset_orientation(Bytes& exif) {
    if (exif.size() < 8) return;
    const bool little = exif[0] == 'I';
    const ByteSpan d = exif;
    const auto u16 = [&](std::size_t p) { return little ? le16(d, p) : std::uint32_t(d[p]) << 8 | d[p + 1]; };
    const auto u32 = [&](std::size_t p) {
        return little ? le32(d, p) : std::uint32_t(u16(p)) << 16 | u16(p + 2);
    };
    const std::uint64_t ifd = u32(4);
    if (ifd + 2 > exif.size()) return;
    const std::uint32_t count = u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t entry = ifd + 2 + 12ull * i;
        if (entry + 12 > exif.size()) return;
        if (u16(entry) == 274 && u16(entry + 2) == 3 && u32(entry + 4) == 1) {
            exif[entry + 8] = little ? 1 : 0;
            exif[entry + 9] = little ? 0 : 1;
            return;
        }
    }
}

struct Canvas {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

std::optional<Canvas> webp_canvas(const ChunkView* vp8x, const ChunkView* vp8, const ChunkView* vp8l) {
    if (vp8x && vp8x->payload.size() >= 10)
        return Canvas{1 + le24(vp8x->payload, 4), 1 + le24(vp8x->payload, 7)};
    if (vp8 && vp8->payload.size() >= 10) {
        const ByteSpan p = vp8->payload;
        const std::uint32_t width = le16(p, 6) & 0x3FFF;
        const std::uint32_t height = le16(p, 8) & 0x3FFF;
        if ((p[0] & 1) == 0 && p[3] == 0x9D && p[4] == 0x01 && p[5] == 0x2A && width != 0 && height != 0)
            return Canvas{width, height};
    }
    if (vp8l && vp8l->payload.size() >= 5 && vp8l->payload[0] == 0x2F) {
        const std::uint32_t v = le32(vp8l->payload, 1);
        return Canvas{(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
    }
    return std::nullopt;
}

/// The WebP output rebuilt around a new VP8X chunk with the profile and the EXIF block.
std::optional<Bytes> rebuild_webp(ByteSpan output, std::optional<ByteSpan> icc, const std::optional<Bytes>& exif) {
    const auto chunks = walk_webp_chunks(output);
    if (!chunks) return std::nullopt;
    const ChunkView* vp8x = first_chunk(*chunks, "VP8X");
    const ChunkView* vp8 = first_chunk(*chunks, "VP8 ");
    const ChunkView* vp8l = first_chunk(*chunks, "VP8L");
    if (!vp8 && !vp8l) return std::nullopt;
    const auto canvas = webp_canvas(vp8x, vp8, vp8l);
    if (!canvas) return std::nullopt;

    const bool alpha = first_chunk(*chunks, "ALPH") ||
                       (vp8x && !vp8x->payload.empty() && (vp8x->payload[0] & 0x10)) ||
                       (vp8l && vp8l->payload.size() >= 5 && vp8l->payload[0] == 0x2F &&
                        (le32(vp8l->payload, 1) >> 28 & 1));
    const bool xmp = first_chunk(*chunks, "XMP ") != nullptr;
    const bool animation = first_chunk(*chunks, "ANIM") || first_chunk(*chunks, "ANMF");
    std::uint8_t flags = 0;
    if (icc) flags |= 0x20;
    if (alpha) flags |= 0x10;
    if (exif) flags |= 0x08;
    if (xmp) flags |= 0x04;
    if (animation) flags |= 0x02;

    const std::uint32_t w = canvas->width - 1;
    const std::uint32_t h = canvas->height - 1;
    const std::uint8_t vp8x_payload[10] = {flags, 0, 0, 0, std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16),
                                           std::uint8_t(h), std::uint8_t(h >> 8), std::uint8_t(h >> 16)};

    std::vector<ChunkView> kept;
    std::vector<ChunkView> xmp_chunks;
    for (const auto& c : *chunks) {
        if (c.is("VP8X") || c.is("ICCP") || c.is("EXIF")) continue;
        (c.is("XMP ") ? xmp_chunks : kept).push_back(c);
    }
    std::vector<ChunkView> list;
    list.push_back({{'V', 'P', '8', 'X'}, vp8x_payload});
    if (icc) list.push_back({{'I', 'C', 'C', 'P'}, *icc});
    list.insert(list.end(), kept.begin(), kept.end());
    if (exif) list.push_back({{'E', 'X', 'I', 'F'}, *exif});
    list.insert(list.end(), xmp_chunks.begin(), xmp_chunks.end());

    std::uint64_t body = 4;
    for (const auto& c : list) body += 8 + c.payload.size() + (c.payload.size() & 1);
    if (body > 0xFFFF'FFFFu) return std::nullopt;

    Bytes out;
    out.reserve(8 + body);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put_le32(out, static_cast<std::uint32_t>(body));
    out.insert(out.end(), {'W', 'E', 'B', 'P'});
    for (const auto& c : list) {
        out.insert(out.end(), c.fourcc.begin(), c.fourcc.end());
        put_le32(out, static_cast<std::uint32_t>(c.payload.size()));
        out.insert(out.end(), c.payload.begin(), c.payload.end());
        if (c.payload.size() & 1) out.push_back(0);
    }
    return out;
}

}  // namespace

std::optional<std::vector<RiffChunk>> parse_webp_chunks(std::span<const std::uint8_t> data) {
    const auto views = walk_webp_chunks(data);
    if (!views) return std::nullopt;
    std::vector<RiffChunk> chunks;
    chunks.reserve(views->size());
    for (const auto& v : *views) chunks.push_back({v.fourcc, Bytes(v.payload.begin(), v.payload.end())});
    return chunks;
}

std::optional<Bytes> exif_payload(std::span<const std::uint8_t> data) {
    constexpr std::uint8_t prefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (data.size() >= 6 && std::memcmp(data.data(), prefix, 6) == 0) data = data.subspan(6);
    constexpr std::uint8_t intel[4] = {0x49, 0x49, 0x2A, 0x00};
    constexpr std::uint8_t motorola[4] = {0x4D, 0x4D, 0x00, 0x2A};
    if (data.size() < 8 || (std::memcmp(data.data(), intel, 4) != 0 && std::memcmp(data.data(), motorola, 4) != 0))
        return std::nullopt;
    return Bytes(data.begin(), data.end());
}

std::optional<Bytes> transfer_metadata(std::span<const std::uint8_t> source, std::span<const std::uint8_t> output) {
    std::optional<Bytes> exif;
    std::optional<ByteSpan> icc;  // into the source, or into `icc_storage`
    std::optional<Bytes> icc_storage;
    if (has_webp_magic(source)) {
        if (const auto chunks = walk_webp_chunks(source)) {
            if (const ChunkView* c = first_chunk(*chunks, "EXIF")) exif = exif_payload(c->payload);
            if (const ChunkView* c = first_chunk(*chunks, "ICCP"); c && !c->payload.empty()) icc = c->payload;
        }
    } else if (const auto container = parse_container(source)) {
        if (const auto raw = container_exif(*container)) exif = exif_payload(*raw);
        icc_storage = container_icc(*container);
        if (icc_storage) icc = *icc_storage;
    }
    if (exif) reset_orientation(*exif);
    if (!exif && !icc) return std::nullopt;

    if (has_webp_magic(output)) return rebuild_webp(output, icc, exif);
    auto container = parse_container(output);
    if (!container) return std::nullopt;
    // A block that does not fit the output's carrier leaves the output as encoded.
    if (exif && !set_container_exif(*container, *exif)) return std::nullopt;
    if (icc && !set_container_icc(*container, *icc)) return std::nullopt;
    return write_container(*container);
}
