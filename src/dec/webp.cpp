#include "dec/webp.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include <webp/decode.h>
#include <webp/demux.h>

#include "fmt/bytes.h"
#include "fmt/exif.h"
#include "fmt/riff.h"
#include "util/owned.h"

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::WebP);

constexpr std::size_t VP8X_END = RIFF_HEADER_SIZE + RIFF_CHUNK_HEADER_SIZE + VP8X_PAYLOAD_SIZE;
// Enough of an image chunk's payload for libwebp to read the frame size.
constexpr std::size_t BITSTREAM_HEAD = 32;
// How much of the stream the probe reads first: the RIFF header with a simple file's frame header.
constexpr std::size_t PROBE_HEAD = 64;

bool is_tag(const std::uint8_t* p, std::string_view tag) { return std::memcmp(p, tag.data(), 4) == 0; }

std::unexpected<Error> status_error(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return fail(ErrorKind::OutOfMemory);
        case VP8_STATUS_INVALID_PARAM: return decoder_error(LABEL, "invalid parameter");
        case VP8_STATUS_BITSTREAM_ERROR: return decoder_error(LABEL, "corrupt bitstream");
        case VP8_STATUS_UNSUPPORTED_FEATURE: return decoder_error(LABEL, "unsupported feature");
        case VP8_STATUS_NOT_ENOUGH_DATA: return decoder_error(LABEL, "truncated data");
        default: return decoder_error(LABEL, "decoding aborted");
    }
}

// The first bytes as the container test shows them: "[82, 73, 70, 70]".
std::string byte_list(std::span<const std::uint8_t> bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(bytes[i]);
    }
    return text + "]";
}

// ---- byte sources -------------------------------------------------------------------------

// Reads ranges of an open file; the probe reads only the headers it needs.
class FileSource {
public:
    explicit FileSource(std::FILE* file) : file_(file), size_(ReaderStream{file}.size()) {}
    std::uint64_t size() const { return size_; }
    bool read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
        if (offset > size_ || length > size_ - offset) return false;
        if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
        return std::fread(out, 1, length, file_) == length;
    }

private:
    std::FILE* file_;
    std::uint64_t size_ = 0;
};

// The same over the whole stream in memory, for decoding.
class MemorySource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const { return bytes_.size(); }
    bool read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
        if (length > 0) std::memcpy(out, bytes_.data() + offset, length);
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// ---- header -------------------------------------------------------------------------------

struct WebPHeader {
    DecoderHeader header;
    bool animated = false;
};

// What a walk over the chunks of an extended (VP8X) file finds.
struct ExtendedLayout {
    bool alpha_chunk = false;                  ///< an ALPH chunk before the image chunk
    std::optional<std::uint64_t> image_chunk;  ///< offset of the first VP8 / VP8L chunk header
    std::optional<Bytes> exif;                 ///< the EXIF chunk's payload
};

template <class Source>
ExtendedLayout find_chunks(const Source& source, std::uint64_t end, bool want_image, bool want_exif) {
    ExtendedLayout layout;
    const auto read = [&](std::uint64_t at, std::uint8_t* out, std::size_t length) {
        return source.read_at(at, out, length);
    };
    walk_riff_chunks(read, VP8X_END, end, [&](const RiffChunkHeader& chunk) {
        if (!layout.image_chunk) {
            if (chunk.is("ALPH")) layout.alpha_chunk = true;
            if (chunk.is("VP8 ") || chunk.is("VP8L")) layout.image_chunk = chunk.offset;
        }
        if (want_exif && !layout.exif && chunk.is("EXIF") && chunk.payload_end() <= end) {
            Bytes exif(chunk.size);
            if (source.read_at(chunk.payload_offset(), exif.data(), exif.size())) layout.exif = std::move(exif);
            if (!layout.exif) want_exif = false;  // unreadable: no orientation
        }
        return (want_image && !layout.image_chunk) || (want_exif && !layout.exif);
    });
    return layout;
}

// Checks the RIFF container; `head` holds the stream's first bytes (all of them when shorter).
Result<void> check_container(std::span<const std::uint8_t> head) {
    static constexpr std::uint8_t RIFF[] = {'R', 'I', 'F', 'F'};
    const std::size_t shown = std::min<std::size_t>(head.size(), 4);
    if (shown > 0 && std::memcmp(head.data(), RIFF, shown) != 0)
        return decoder_error(LABEL, "Invalid RIFF signature: " + byte_list(head.first(shown)));
    if (head.size() < RIFF_HEADER_SIZE) return status_error(VP8_STATUS_NOT_ENOUGH_DATA);
    if (!is_tag(head.data() + 8, "WEBP"))
        return decoder_error(LABEL, "Invalid WebP signature: " + byte_list(head.subspan(8, 4)));
    return {};
}

// Size, alpha and orientation. libwebp reads the size from a short head; for an extended file
// the chunks between VP8X and the image data (ICC profile, alpha) are stepped over and only the
// image chunk's first bytes are handed on, so the probe never reads the whole stream.
template <class Source>
Result<WebPHeader> read_webp_header(const Source& source) {
    Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), PROBE_HEAD)));
    if (!source.read_at(0, head.data(), head.size())) return decoder_error(LABEL, "read failed");
    if (auto checked = check_container(head); !checked) return std::unexpected(checked.error());

    const bool extended = head.size() >= VP8X_END && is_tag(head.data() + RIFF_HEADER_SIZE, "VP8X") &&
                          load_le<4>(head.data() + RIFF_HEADER_SIZE + 4) == VP8X_PAYLOAD_SIZE;
    const std::uint8_t flags = extended ? head[RIFF_HEADER_SIZE + RIFF_CHUNK_HEADER_SIZE] : 0;
    const bool animated = (flags & VP8X_ANIMATION) != 0;
    const std::uint64_t end = std::min<std::uint64_t>(source.size(), std::uint64_t{load_le<4>(head.data() + 4)} + 8);

    ExtendedLayout layout;
    Bytes features_input = head;
    if (extended) {
        const bool has_exif = (flags & VP8X_EXIF) != 0;
        if (!animated || has_exif) layout = find_chunks(source, end, !animated, has_exif);
        features_input.resize(VP8X_END);
        if (!animated) {
            if (!layout.image_chunk) return status_error(VP8_STATUS_NOT_ENOUGH_DATA);
            const std::uint64_t at = *layout.image_chunk;
            const auto take = static_cast<std::size_t>(
                std::min<std::uint64_t>(RIFF_CHUNK_HEADER_SIZE + BITSTREAM_HEAD, end - at));
            features_input.resize(VP8X_END + take);
            if (!source.read_at(at, features_input.data() + VP8X_END, take))
                return status_error(VP8_STATUS_NOT_ENOUGH_DATA);
        }
    }

    WebPBitstreamFeatures features{};
    const VP8StatusCode status = WebPGetFeatures(features_input.data(), features_input.size(), &features);
    if (status != VP8_STATUS_OK) return status_error(status);
    WebPHeader result;
    result.header.width = static_cast<std::uint32_t>(std::max(features.width, 0));
    result.header.height = static_cast<std::uint32_t>(std::max(features.height, 0));
    result.header.has_alpha = features.has_alpha != 0 || layout.alpha_chunk;
    if (layout.exif) result.header.orientation = exif_orientation(*layout.exif);
    result.animated = animated;
    if (auto sized = check_decoder_size(result.header.width, result.header.height); !sized)
        return std::unexpected(sized.error());
    return result;
}

// ---- decoding -----------------------------------------------------------------------------

using DemuxPtr = Owned<WebPDemuxer, WebPDemuxDelete>;

// One frame of a demuxed file, released on every path.
struct FrameIterator {
    WebPIterator it{};
    FrameIterator() = default;
    FrameIterator(const FrameIterator&) = delete;
    FrameIterator& operator=(const FrameIterator&) = delete;
    ~FrameIterator() { WebPDemuxReleaseIterator(&it); }
};

// Decodes a frame's image chunks into a region of `image` (stride and size given), as RGBA.
Result<void> decode_into(std::span<const std::uint8_t> bytes, std::uint8_t* at, int stride, std::size_t size,
                         int width, int height) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return decoder_error(LABEL, "invalid parameter");
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = at;
    config.output.u.RGBA.stride = stride;
    config.output.u.RGBA.size = size;
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return status_error(status);
    if (config.output.width != width || config.output.height != height) return status_error(VP8_STATUS_BITSTREAM_ERROR);
    return {};
}

// The first frame of an animation on the transparent canvas: decoded straight into its place, as
// libwebp's animation decoder does with a first frame (nothing lies under it to blend with), but
// without that decoder's two canvases of its own.
Result<void> decode_first_frame(std::span<const std::uint8_t> bytes, Rgba8Image& image) {
    const WebPData data{bytes.data(), bytes.size()};
    const DemuxPtr demux(WebPDemux(&data));
    if (!demux) return decoder_error(LABEL, "corrupt or truncated animation");
    if (WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH) != image.width ||
        WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT) != image.height)
        return decoder_error(LABEL, "corrupt animation header");
    FrameIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame.it) || frame.it.width <= 0 || frame.it.height <= 0 ||
        frame.it.x_offset < 0 || frame.it.y_offset < 0 ||
        std::uint64_t{image.width} < std::uint64_t(frame.it.x_offset) + std::uint64_t(frame.it.width) ||
        std::uint64_t{image.height} < std::uint64_t(frame.it.y_offset) + std::uint64_t(frame.it.height))
        return decoder_error(LABEL, "corrupt or truncated animation frame");
    const std::size_t stride = std::size_t{image.width} * 4;
    const std::size_t offset = std::size_t(frame.it.y_offset) * stride + std::size_t(frame.it.x_offset) * 4;
    const std::size_t size = (std::size_t(frame.it.height) - 1) * stride + std::size_t(frame.it.width) * 4;
    return decode_into(std::span(frame.it.fragment.bytes, frame.it.fragment.size), image.pixels.data() + offset,
                       static_cast<int>(stride), size, frame.it.width, frame.it.height);
}

Result<void> decode_still(std::span<const std::uint8_t> bytes, Rgba8Image& image) {
    return decode_into(bytes, image.pixels.data(), static_cast<int>(std::size_t{image.width} * 4), image.pixels.size(),
                       static_cast<int>(image.width), static_cast<int>(image.height));
}

}  // namespace

Result<DecoderHeader> webp_read_header(std::FILE* file) {
    auto header = read_webp_header(FileSource(file));
    if (!header) return std::unexpected(header.error());
    return header->header;
}

Result<DecodedImage> webp_decode(std::FILE* file) {
    auto bytes = read_rest_of_stream(file, LABEL);
    if (!bytes) return std::unexpected(bytes.error());
    auto header = read_webp_header(MemorySource(*bytes));
    if (!header) return std::unexpected(header.error());
    auto image = allocate_decoded_image(header->header.width, header->header.height);
    if (!image) return std::unexpected(image.error());
    const auto decoded = header->animated ? decode_first_frame(*bytes, *image) : decode_still(*bytes, *image);
    if (!decoded) return std::unexpected(decoded.error());
    return DecodedImage{header->header, std::move(*image)};
}
