/*
 * Reads the chunk list of a WebP file and rebuilds the file around a fresh VP8X chunk carrying new
 * ICC and EXIF payloads. parse_webp_chunks walks the headers with walk_riff_chunks and keeps views
 * into the caller's bytes. rebuild_webp then finds the image chunks and takes the canvas size and
 * the alpha, XMP and animation facts from them. It writes a new RIFF with the chunks in a fixed
 * order. Old VP8X, ICCP and EXIF chunks are always dropped, so passing no ICC or EXIF removes them
 * from the output.
 */
#include "fmt/riff.h"

#include <algorithm>

namespace {

using ByteSpan = std::span<const std::uint8_t>;

// The smallest WebP file with room for one chunk header.
constexpr std::uint64_t MIN_WEBP_SIZE = RIFF_HEADER_SIZE + RIFF_CHUNK_HEADER_SIZE;

const RiffChunkView* first_chunk(const std::vector<RiffChunkView>& chunks, std::string_view code) {
    const auto it = std::ranges::find_if(chunks, [&](const RiffChunkView& c) { return c.is(code); });
    return it == chunks.end() ? nullptr : &*it;
}

struct Canvas {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The canvas size: from VP8X, else the VP8 key frame header, else the VP8L header.
std::optional<Canvas> webp_canvas(const RiffChunkView* vp8x, const RiffChunkView* vp8, const RiffChunkView* vp8l) {
    if (vp8x && vp8x->payload.size() >= VP8X_PAYLOAD_SIZE)
        return Canvas{1 + load_le<3>(&vp8x->payload[4]), 1 + load_le<3>(&vp8x->payload[7])};
    if (vp8 && vp8->payload.size() >= 10) {
        const ByteSpan p = vp8->payload;
        // Each dimension is the low 14 bits of its 16-bit field; a zero dimension or a failed
        // header check falls through to VP8L.
        const std::uint32_t width = load_le<2>(&p[6]) & 0x3FFF;
        const std::uint32_t height = load_le<2>(&p[8]) & 0x3FFF;
        if ((p[0] & 1) == 0 && p[3] == 0x9D && p[4] == 0x01 && p[5] == 0x2A && width != 0 && height != 0)
            return Canvas{width, height};
    }
    if (vp8l && vp8l->payload.size() >= 5 && vp8l->payload[0] == 0x2F) {
        const std::uint32_t v = load_le<4>(&vp8l->payload[1]);
        // Width minus one sits in bits 0-13 and height minus one in bits 14-27: a 640x480 image
        // stores 0x77C27F.
        return Canvas{(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
    }
    return std::nullopt;
}

bool vp8l_has_alpha(const RiffChunkView* vp8l) {
    // Bit 28 of the same header word is taken as the alpha flag.
    return vp8l && vp8l->payload.size() >= 5 && vp8l->payload[0] == 0x2F && (load_le<4>(&vp8l->payload[1]) >> 28 & 1);
}

}  // namespace

bool is_webp_file(std::span<const std::uint8_t> data) {
    return data.size() >= RIFF_HEADER_SIZE && std::memcmp(data.data(), "RIFF", 4) == 0 &&
           std::memcmp(data.data() + 8, "WEBP", 4) == 0;
}

std::optional<std::vector<RiffChunkView>> parse_webp_chunks(std::span<const std::uint8_t> data) {
    if (!is_webp_file(data)) return std::nullopt;
    const std::uint64_t riff_size = load_le<4>(&data[4]);
    if (riff_size < 4) return std::nullopt;
    // riff_size + 8 is where the RIFF ends; clamping it to data.size() keeps every read inside the
    // data, and bytes after the RIFF end are ignored.
    const std::uint64_t end = std::min<std::uint64_t>(riff_size + 8, data.size());
    if (end < MIN_WEBP_SIZE) return std::nullopt;
    std::vector<RiffChunkView> chunks;
    // This reader never fails: walk_riff_chunks only asks for headers that end at or before `end`,
    // which lies within the data.
    const auto read = [&](std::uint64_t at, std::uint8_t* out, std::size_t length) {
        std::memcpy(out, data.data() + at, length);
        return true;
    };
    const bool whole = walk_riff_chunks(read, RIFF_HEADER_SIZE, end, [&](const RiffChunkHeader& header) {
        // A chunk running past `end` is not kept, and walk_riff_chunks then returns false, which
        // refuses the file.
        if (header.payload_end() <= end)
            chunks.push_back({header.fourcc, data.subspan(static_cast<std::size_t>(header.payload_offset()), header.size)});
        return true;
    });
    if (!whole) return std::nullopt;
    return chunks;
}

std::optional<Bytes> rebuild_webp(std::span<const std::uint8_t> webp, std::optional<std::span<const std::uint8_t>> icc,
                                  std::optional<std::span<const std::uint8_t>> exif) {
    const auto chunks = parse_webp_chunks(webp);
    if (!chunks) return std::nullopt;
    const RiffChunkView* vp8x = first_chunk(*chunks, "VP8X");
    const RiffChunkView* vp8 = first_chunk(*chunks, "VP8 ");
    const RiffChunkView* vp8l = first_chunk(*chunks, "VP8L");
    // A file with neither VP8 nor VP8L at the top level is not rebuilt, even when its VP8X gives a
    // canvas.
    if (!vp8 && !vp8l) return std::nullopt;
    const auto canvas = webp_canvas(vp8x, vp8, vp8l);
    if (!canvas) return std::nullopt;

    // Alpha is kept when an ALPH chunk exists, the old VP8X had the flag set, or the VP8L header
    // says so.
    const bool alpha = first_chunk(*chunks, "ALPH") ||
                       (vp8x && !vp8x->payload.empty() && (vp8x->payload[0] & VP8X_ALPHA)) || vp8l_has_alpha(vp8l);
    const bool xmp = first_chunk(*chunks, "XMP ") != nullptr;
    const bool animation = first_chunk(*chunks, "ANIM") || first_chunk(*chunks, "ANMF");
    std::uint8_t flags = 0;
    if (icc) flags |= VP8X_ICC;
    if (alpha) flags |= VP8X_ALPHA;
    if (exif) flags |= VP8X_EXIF;
    if (xmp) flags |= VP8X_XMP;
    if (animation) flags |= VP8X_ANIMATION;

    // Byte 0 takes the flags, and bytes 1 to 3 stay zero.
    std::uint8_t vp8x_payload[VP8X_PAYLOAD_SIZE] = {flags};
    store_le<3>(vp8x_payload + 4, canvas->width - 1);
    store_le<3>(vp8x_payload + 7, canvas->height - 1);

    // VP8X, the profile, the image chunks in their order, EXIF, then XMP last.
    std::vector<RiffChunkView> list;
    list.push_back({{'V', 'P', '8', 'X'}, vp8x_payload});
    if (icc) list.push_back({{'I', 'C', 'C', 'P'}, *icc});
    for (const auto& c : *chunks)
        if (!c.is("VP8X") && !c.is("ICCP") && !c.is("EXIF") && !c.is("XMP ")) list.push_back(c);
    if (exif) list.push_back({{'E', 'X', 'I', 'F'}, *exif});
    for (const auto& c : *chunks)
        if (c.is("XMP ")) list.push_back(c);

    std::uint64_t body = 4;
    // body starts at 4 for "WEBP"; each chunk adds its 8-byte header, its payload and one pad byte
    // when the payload is odd, so a 5-byte payload adds 14.
    for (const auto& c : list) body += RIFF_CHUNK_HEADER_SIZE + c.payload.size() + (c.payload.size() & 1);
    // The RIFF size field is 32 bits.
    if (body > 0xFFFF'FFFFu) return std::nullopt;

    Bytes out;
    out.reserve(8 + body);
    put_bytes(out, std::string_view("RIFF"));
    put_le<4>(out, static_cast<std::uint32_t>(body));
    put_bytes(out, std::string_view("WEBP"));
    // The list views webp, icc, exif and vp8x_payload, all of which stay alive until this copy
    // ends.
    for (const auto& c : list) {
        out.insert(out.end(), c.fourcc.begin(), c.fourcc.end());
        put_le<4>(out, static_cast<std::uint32_t>(c.payload.size()));
        put_bytes(out, c.payload);
        if (c.payload.size() & 1) out.push_back(0);
    }
    return out;
}
