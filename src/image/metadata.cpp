#include "image/metadata.h"

#include <utility>
#include <variant>

#include "fmt/exif.h"
#include "fmt/jpeg_segments.h"
#include "fmt/png_chunks.h"
#include "fmt/riff.h"

namespace {

using ByteSpan = std::span<const std::uint8_t>;

// What the source carries.
struct SourceMetadata {
    std::optional<Bytes> exif;  // TIFF-structured, orientation reset
    std::optional<Bytes> icc;
};

const RiffChunkView* first_chunk(const std::vector<RiffChunkView>& chunks, std::string_view code) {
    for (const auto& chunk : chunks)
        if (chunk.is(code)) return &chunk;
    return nullptr;
}

SourceMetadata read_source_metadata(ByteSpan source) {
    SourceMetadata found;
    if (is_webp_file(source)) {
        if (const auto chunks = parse_webp_chunks(source)) {
            if (const RiffChunkView* c = first_chunk(*chunks, "EXIF")) found.exif = exif_payload(c->payload);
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
    if (found.exif) reset_exif_orientation(*found.exif);
    return found;
}

std::optional<ByteSpan> view(const std::optional<Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return ByteSpan(*bytes);
}

// A block that does not fit the output's carrier leaves the output as encoded.
template <class Container, class SetExif, class SetIcc, class Write>
std::optional<Bytes> carry_into(std::optional<Container> container, const SourceMetadata& metadata, SetExif set_exif,
                                SetIcc set_icc, Write write) {
    if (!container) return std::nullopt;
    if (metadata.exif && !set_exif(*container, *metadata.exif)) return std::nullopt;
    if (metadata.icc && !set_icc(*container, *metadata.icc)) return std::nullopt;
    return write(*container);
}

}  // namespace

std::optional<Bytes> transfer_metadata(std::span<const std::uint8_t> source, std::span<const std::uint8_t> output) {
    const SourceMetadata metadata = read_source_metadata(source);
    if (!metadata.exif && !metadata.icc) return std::nullopt;

    if (is_webp_file(output)) return rebuild_webp(output, view(metadata.icc), view(metadata.exif));
    if (is_jpeg_file(output))
        return carry_into(parse_jpeg_segments(output), metadata, set_jpeg_exif_block, set_jpeg_icc_profile,
                          write_jpeg_segments);
    return carry_into(parse_png_chunks(output), metadata, set_png_exif_block, set_png_icc_profile, write_png_chunks);
}
