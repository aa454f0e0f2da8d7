/*
 * Splits a JPEG file into the marker segments before its scan plus an unparsed tail, lets callers
 * read or replace the APP1 EXIF segment and the APP2 ICC segments, and writes the file back out.
 * parse_jpeg_segments builds a JpegSegments whose segment contents and tail are views into the
 * caller's bytes. The setters add segments whose bytes live in `owned`, so both the source bytes
 * and the JpegSegments must stay alive until write_jpeg_segments has run. Each setter checks its
 * size limit before touching anything, then removes every matching segment and inserts the new
 * ones near the front.
 */
#include "fmt/jpeg_segments.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "fmt/bytes.h"

namespace {

using ByteSpan = std::span<const std::uint8_t>;

constexpr std::string_view EXIF_PREFIX{"Exif\0\0", 6};
constexpr std::string_view ICC_TAG{"ICC_PROFILE\0", 12};
constexpr std::size_t ICC_HEADER_SIZE = 14;   // tag, sequence number, segment count
constexpr std::size_t ICC_SEQUENCE_AT = 12;
constexpr std::size_t ICC_CHUNK_MAX = 65519;  // 65535 - length field - ICC header
constexpr std::size_t ICC_MAX_SEGMENTS = 255;  // the segment count is one byte
constexpr std::size_t CONTENTS_MAX = 65533;   // 65535 - length field
constexpr std::size_t INSERT_INDEX = 3;       // new segments go in as the fourth after SOI

constexpr std::uint8_t SOI = 0xD8;
constexpr std::uint8_t APP1 = 0xE1;
constexpr std::uint8_t APP2 = 0xE2;
constexpr std::uint8_t SOS = 0xDA;
constexpr std::uint8_t EOI = 0xD9;

// RSTn and TEM carry no length field.
bool is_standalone(std::uint8_t marker) { return (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01; }

// Where the marker byte of the next marker at or after `pos` stands, skipping what libjpeg skips:
// stray bytes that are no marker, fill bytes (FF) and stuffed zeros (FF 00). Nothing when the data
// ends first.
std::optional<std::size_t> next_marker(std::span<const std::uint8_t> d, std::size_t pos) {
    // Each pass skips to the next FF, then past any run of FF fill bytes; a following 00 is a
    // stuffed zero and the search goes on after it. So FF FF E1 yields the index of E1, and FF 00
    // 12 FF DB yields the index of DB.
    for (;;) {
        while (pos < d.size() && d[pos] != 0xFF) ++pos;
        while (pos < d.size() && d[pos] == 0xFF) ++pos;
        // A trailing FF with nothing after it also ends here with nothing.
        if (pos >= d.size()) return std::nullopt;
        if (d[pos] != 0x00) return pos;
        ++pos;
    }
}

bool is_exif(const JpegSegment& s) { return s.marker == APP1 && starts_with_bytes(s.contents, EXIF_PREFIX); }

bool is_icc(const JpegSegment& s) { return s.marker == APP2 && starts_with_bytes(s.contents, ICC_TAG); }

void insert_segment(JpegSegments& jpeg, std::uint8_t marker, Bytes contents) {
    jpeg.owned.push_back(std::make_unique<Bytes>(std::move(contents)));
    // A file with fewer than three segments gets the new one appended at the end of the list.
    const auto at = std::min(INSERT_INDEX, jpeg.segments.size());
    jpeg.segments.insert(jpeg.segments.begin() + static_cast<std::ptrdiff_t>(at), {marker, *jpeg.owned.back()});
}

}  // namespace

bool is_jpeg_file(std::span<const std::uint8_t> data) {
    return data.size() > 4 && data[0] == 0xFF && data[1] == SOI && data[2] == 0xFF;
}

std::optional<JpegSegments> parse_jpeg_segments(std::span<const std::uint8_t> d) {
    if (!is_jpeg_file(d)) return std::nullopt;
    JpegSegments jpeg;
    std::size_t pos = 2;
    for (;;) {
        const auto marker_at = next_marker(d, pos);
        if (!marker_at) return std::nullopt;
        pos = *marker_at;
        const std::uint8_t marker = d[pos];
        if (marker == SOS || marker == EOI) {
            // The tail starts at the FF just before the marker, so fill bytes before it are
            // dropped and the written file has a single FF there; an EOI here means a file with no
            // scan, kept as it is.
            jpeg.tail = d.subspan(pos - 1);
            return jpeg;
        }
        ++pos;
        // A second SOI before the scan is treated as a broken structure.
        if (marker == SOI) return std::nullopt;
        if (is_standalone(marker)) {
            jpeg.segments.push_back({marker, {}});
            continue;
        }
        if (d.size() - pos < 2) return std::nullopt;
        const std::size_t length = load_be<2>(&d[pos]);
        // The stored length counts its own two bytes: 16 means 14 bytes of contents starting at
        // pos + 2. A length below 2, or one running past the data, refuses the file.
        if (length < 2 || length > d.size() - pos) return std::nullopt;
        jpeg.segments.push_back({marker, d.subspan(pos + 2, length - 2)});
        pos += length;
    }
}

std::optional<Bytes> jpeg_exif_block(const JpegSegments& jpeg) {
    for (const auto& s : jpeg.segments)
        if (is_exif(s)) return Bytes(s.contents.begin() + EXIF_PREFIX.size(), s.contents.end());
    return std::nullopt;
}

std::optional<Bytes> jpeg_icc_profile(const JpegSegments& jpeg) {
    std::vector<std::pair<std::uint8_t, ByteSpan>> parts;
    for (const auto& s : jpeg.segments) {
        if (!is_icc(s)) continue;
        // One ICC segment too short for its header makes the whole profile unreadable, not just
        // that part.
        if (s.contents.size() < ICC_HEADER_SIZE) return std::nullopt;
        parts.emplace_back(s.contents[ICC_SEQUENCE_AT], s.contents.subspan(ICC_HEADER_SIZE));
    }
    // Parts are joined in the order of their sequence byte; the stable sort keeps file order among
    // equal sequence numbers, and the segment count byte is not checked.
    std::ranges::stable_sort(parts, {}, &std::pair<std::uint8_t, ByteSpan>::first);
    Bytes profile;
    for (const auto& [sequence, data] : parts) put_bytes(profile, data);
    if (profile.empty()) return std::nullopt;
    return profile;
}

bool set_jpeg_exif_block(JpegSegments& jpeg, std::span<const std::uint8_t> exif) {
    // The check comes before the erase, so a refused block leaves the segments untouched; an empty
    // block still gets a segment holding only the prefix.
    if (exif.size() > CONTENTS_MAX - EXIF_PREFIX.size()) return false;
    std::erase_if(jpeg.segments, is_exif);
    Bytes contents;
    contents.reserve(EXIF_PREFIX.size() + exif.size());
    put_bytes(contents, EXIF_PREFIX);
    put_bytes(contents, exif);
    insert_segment(jpeg, APP1, std::move(contents));
    return true;
}

bool set_jpeg_icc_profile(JpegSegments& jpeg, std::span<const std::uint8_t> icc) {
    // Rounds up: a 100000-byte profile needs (100000 + 65518) / 65519 = 2 parts, of 65519 and
    // 34481 bytes. An empty profile gives 0, so every ICC segment is removed and none is added.
    const std::size_t count = (icc.size() + ICC_CHUNK_MAX - 1) / ICC_CHUNK_MAX;
    if (count > ICC_MAX_SEGMENTS) return false;
    std::erase_if(jpeg.segments, is_icc);
    // Each part goes in at the same index, so the list ends up with the highest sequence number
    // first; jpeg_icc_profile puts them back in order by the sequence byte.
    for (std::size_t i = 0; i < count; ++i) {
        const auto part = icc.subspan(i * ICC_CHUNK_MAX, std::min(ICC_CHUNK_MAX, icc.size() - i * ICC_CHUNK_MAX));
        Bytes contents;
        contents.reserve(ICC_HEADER_SIZE + part.size());
        put_bytes(contents, ICC_TAG);
        contents.push_back(static_cast<std::uint8_t>(i + 1));
        contents.push_back(static_cast<std::uint8_t>(count));
        put_bytes(contents, part);
        insert_segment(jpeg, APP2, std::move(contents));
    }
    return true;
}

Bytes write_jpeg_segments(const JpegSegments& jpeg) {
    // Only a reservation: four bytes per segment also counts standalone markers, which get just
    // two.
    std::size_t size = 2 + jpeg.tail.size();
    for (const auto& s : jpeg.segments) size += 4 + s.contents.size();
    Bytes out;
    out.reserve(size);
    out.push_back(0xFF);
    out.push_back(SOI);
    for (const auto& s : jpeg.segments) {
        out.push_back(0xFF);
        out.push_back(s.marker);
        if (is_standalone(s.marker)) continue;
        // Contents fit the 16-bit field: parsed ones came from such a field, and inserted ones are
        // capped by CONTENTS_MAX, which 14 + ICC_CHUNK_MAX equals exactly.
        put_be<2>(out, static_cast<std::uint32_t>(s.contents.size() + 2));
        put_bytes(out, s.contents);
    }
    put_bytes(out, jpeg.tail);
    return out;
}
