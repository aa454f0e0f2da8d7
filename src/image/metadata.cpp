/*
 * Reads EXIF and an RGB ICC profile from a WebP, JPEG or PNG source and writes them into an
 * encoded output. Reading tries WebP by signature, then a JPEG segment parse, and then PNG only
 * when the bytes are not a JPEG. It then normalises what it found: the EXIF orientation is reset
 * and a non-RGB profile is dropped. Writing picks the container by the output's signature and
 * rebuilds WebP in one call. JPEG and PNG outputs go through carry_into.
 */
#include "image/metadata.h"

#include <utility>

#include "fmt/bytes.h"
#include "fmt/exif.h"
#include "fmt/jpeg_segments.h"
#include "fmt/png_chunks.h"
#include "fmt/riff.h"

namespace {

using ByteSpan = std::span<const std::uint8_t>;

// The data colour space of an ICC profile sits in bytes 16..19 of its header.
constexpr std::size_t ICC_COLOUR_SPACE_AT = 16;
// Four bytes, including the trailing space.
constexpr std::string_view ICC_RGB = "RGB ";

const RiffChunkView* first_chunk(const std::vector<RiffChunkView>& chunks, std::string_view code) {
    for (const auto& chunk : chunks)
        if (chunk.is(code)) return &chunk;
    return nullptr;
}

// Every output is RGB: a CMYK or grey profile would make a colour-managed reader show it wrong.
bool is_rgb_profile(const Bytes& icc) {
    // The size test comes before subspan, which must not start past the end; a profile shorter
    // than 20 bytes counts as not RGB.
    return icc.size() >= ICC_COLOUR_SPACE_AT + ICC_RGB.size() &&
           starts_with_bytes(ByteSpan(icc).subspan(ICC_COLOUR_SPACE_AT), ICC_RGB);
}

std::optional<ByteSpan> view(const std::optional<Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return ByteSpan(*bytes);
}

// Each block that fits the output's carrier goes in; one that does not leaves the other to go alone.
template <class Container, class SetExif, class SetIcc, class Write>
std::optional<Bytes> carry_into(std::optional<Container> container, const SourceMetadata& metadata, SetExif set_exif,
                                SetIcc set_icc, Write write) {
    if (!container) return std::nullopt;
    // Each setter runs only when its block is present, and a setter that refuses its block leaves
    // the other block free to go in alone.
    const bool exif_carried = metadata.exif && set_exif(*container, *metadata.exif);
    const bool icc_carried = metadata.icc && set_icc(*container, *metadata.icc);
    // When nothing was carried the result is empty, so the caller keeps the original bytes.
    if (!exif_carried && !icc_carried) return std::nullopt;
    return write(*container);
}

}  // namespace

SourceMetadata read_source_metadata(std::span<const std::uint8_t> source) {
    SourceMetadata found;
    if (is_webp_file(source)) {
        if (const auto chunks = parse_webp_chunks(source)) {
            if (const RiffChunkView* c = first_chunk(*chunks, "EXIF")) found.exif = exif_payload(c->payload);
            // An ICCP chunk with an empty payload gives no profile.
            if (const RiffChunkView* c = first_chunk(*chunks, "ICCP"); c && !c->payload.empty())
                found.icc = Bytes(c->payload.begin(), c->payload.end());
        }
    } else if (const auto jpeg = parse_jpeg_segments(source)) {
        if (const auto raw = jpeg_exif_block(*jpeg)) found.exif = exif_payload(*raw);
        found.icc = jpeg_icc_profile(*jpeg);
    } else if (!is_jpeg_file(source)) {
        if (const auto png = parse_png_chunks(source)) {
            if (const auto raw = png_exif_block(*png)) found.exif = exif_payload(*raw);
            found.icc = png_icc_profile(*png);
        }
    }
    // The output pixels are written upright by apply_orientation, so an orientation kept in the
    // EXIF would rotate them a second time.
    if (found.exif) reset_exif_orientation(*found.exif);
    if (found.icc && !is_rgb_profile(*found.icc)) found.icc.reset();
    return found;
}

std::optional<Bytes> attach_metadata(const SourceMetadata& metadata, std::span<const std::uint8_t> output) {
    // Empty metadata returns nothing without parsing the output.
    if (metadata.empty()) return std::nullopt;
    if (is_webp_file(output)) return rebuild_webp(output, view(metadata.icc), view(metadata.exif));
    if (is_jpeg_file(output))
        return carry_into(parse_jpeg_segments(output), metadata, set_jpeg_exif_block, set_jpeg_icc_profile,
                          write_jpeg_segments);
    // Anything neither WebP nor JPEG is parsed as PNG; a parse that fails makes carry_into return
    // nothing.
    return carry_into(parse_png_chunks(output), metadata, set_png_exif_block, set_png_icc_profile, write_png_chunks);
}

std::optional<Bytes> transfer_metadata(std::span<const std::uint8_t> source, std::span<const std::uint8_t> output) {
    return attach_metadata(read_source_metadata(source), output);
}
