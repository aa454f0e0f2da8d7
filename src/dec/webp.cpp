#include "dec/webp.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include <sys/stat.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "image/messages.h"
#include "util/owned.h"
#include "fmt/exif.h"

namespace {

constexpr std::string_view LABEL = "WebP";

constexpr std::size_t RIFF_HEADER_SIZE = 12;  // "RIFF", size, "WEBP"
constexpr std::size_t CHUNK_HEADER_SIZE = 8;  // fourcc, size
constexpr std::size_t VP8X_PAYLOAD_SIZE = 10;
constexpr std::size_t VP8X_END = RIFF_HEADER_SIZE + CHUNK_HEADER_SIZE + VP8X_PAYLOAD_SIZE;
// Enough of an image chunk's payload for libwebp to read the frame size.
constexpr std::size_t BITSTREAM_HEAD = 32;
// How much of the stream the probe reads first: the RIFF header with a simple file's frame header.
constexpr std::size_t PROBE_HEAD = 64;

constexpr std::uint8_t VP8X_ANIMATION = 0x02;
constexpr std::uint8_t VP8X_EXIF = 0x08;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool is_tag(const std::uint8_t* p, std::string_view tag) { return std::memcmp(p, tag.data(), 4) == 0; }

std::string status_error(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return std::string(MEMORY_LIMIT_EXCEEDED);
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
    explicit FileSource(std::FILE* file) : file_(file) {
        struct stat meta {};
        if (::fstat(::fileno(file), &meta) == 0 && meta.st_size > 0) size_ = static_cast<std::uint64_t>(meta.st_size);
    }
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
    bool alpha_chunk = false;                ///< an ALPH chunk before the image chunk
    std::optional<std::uint64_t> image_chunk;  ///< offset of the first VP8 / VP8L chunk header
    std::optional<Bytes> exif;               ///< the EXIF chunk's payload
};

template <class Source>
ExtendedLayout walk_chunks(const Source& source, std::uint64_t end, bool want_image, bool want_exif) {
    ExtendedLayout layout;
    std::uint64_t offset = VP8X_END;
    while ((want_image && !layout.image_chunk) || (want_exif && !layout.exif)) {
        std::uint8_t chunk[CHUNK_HEADER_SIZE];
        if (offset + CHUNK_HEADER_SIZE > end || !source.read_at(offset, chunk, sizeof chunk)) break;
        const std::uint64_t payload = offset + CHUNK_HEADER_SIZE;
        const std::uint64_t length = le32(chunk + 4);
        if (!layout.image_chunk) {
            if (is_tag(chunk, "ALPH")) layout.alpha_chunk = true;
            if (is_tag(chunk, "VP8 ") || is_tag(chunk, "VP8L")) layout.image_chunk = offset;
        }
        if (want_exif && !layout.exif && is_tag(chunk, "EXIF") && payload + length <= end) {
            try {
                Bytes exif(static_cast<std::size_t>(length));
                if (source.read_at(payload, exif.data(), exif.size())) layout.exif = std::move(exif);
            } catch (const std::bad_alloc&) {
            }
            if (!layout.exif) want_exif = false;  // unreadable: no orientation
        }
        offset = payload + length + (length & 1);
    }
    return layout;
}

// Checks the RIFF container; `head` holds the stream's first bytes (all of them when shorter).
std::optional<std::string> container_error(std::span<const std::uint8_t> head) {
    static constexpr std::uint8_t RIFF[] = {'R', 'I', 'F', 'F'};
    const std::size_t shown = std::min<std::size_t>(head.size(), 4);
    if (shown > 0 && std::memcmp(head.data(), RIFF, shown) != 0)
        return decoder_error(LABEL, "Invalid RIFF signature: " + byte_list(head.first(shown)));
    if (head.size() < RIFF_HEADER_SIZE) return status_error(VP8_STATUS_NOT_ENOUGH_DATA);
    if (!is_tag(head.data() + 8, "WEBP"))
        return decoder_error(LABEL, "Invalid WebP signature: " + byte_list(head.subspan(8, 4)));
    return std::nullopt;
}

// Size, alpha and orientation. libwebp reads the size from a short head; for an extended file
// the chunks between VP8X and the image data (ICC profile, alpha) are stepped over and only the
// image chunk's first bytes are handed on, so the probe never reads the whole stream.
template <class Source>
std::expected<WebPHeader, std::string> read_webp_header(const Source& source) {
    Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), PROBE_HEAD)));
    if (!source.read_at(0, head.data(), head.size())) return std::unexpected(decoder_error(LABEL, "read failed"));
    if (auto error = container_error(head)) return std::unexpected(*error);

    const bool extended = head.size() >= VP8X_END && is_tag(head.data() + RIFF_HEADER_SIZE, "VP8X") &&
                          le32(head.data() + RIFF_HEADER_SIZE + 4) == VP8X_PAYLOAD_SIZE;
    const std::uint8_t flags = extended ? head[RIFF_HEADER_SIZE + CHUNK_HEADER_SIZE] : 0;
    const bool animated = (flags & VP8X_ANIMATION) != 0;
    const std::uint64_t end = std::min<std::uint64_t>(source.size(), std::uint64_t{le32(head.data() + 4)} + 8);

    ExtendedLayout layout;
    Bytes features_input = head;
    if (extended) {
        layout = walk_chunks(source, end, !animated, (flags & VP8X_EXIF) != 0);
        features_input.resize(VP8X_END);
        if (!animated) {
            if (!layout.image_chunk) return std::unexpected(status_error(VP8_STATUS_NOT_ENOUGH_DATA));
            const std::uint64_t at = *layout.image_chunk;
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(CHUNK_HEADER_SIZE + BITSTREAM_HEAD, end - at));
            features_input.resize(VP8X_END + take);
            if (!source.read_at(at, features_input.data() + VP8X_END, take))
                return std::unexpected(status_error(VP8_STATUS_NOT_ENOUGH_DATA));
        }
    }

    WebPBitstreamFeatures features{};
    const VP8StatusCode status = WebPGetFeatures(features_input.data(), features_input.size(), &features);
    if (status != VP8_STATUS_OK) return std::unexpected(status_error(status));
    WebPHeader result;
    result.header.width = static_cast<std::uint32_t>(std::max(features.width, 0));
    result.header.height = static_cast<std::uint32_t>(std::max(features.height, 0));
    result.header.has_alpha = features.has_alpha != 0 || layout.alpha_chunk;
    if (layout.exif) result.header.orientation = exif_orientation(*layout.exif);
    result.animated = animated;
    if (auto size_error = check_decoder_size(result.header.width, result.header.height))
        return std::unexpected(*size_error);
    return result;
}

// ---- decoding -----------------------------------------------------------------------------

std::expected<Bytes, std::string> read_stream(std::FILE* file) {
    Bytes bytes;
    try {
        struct stat meta {};
        if (::fstat(::fileno(file), &meta) == 0 && meta.st_size > 0)
            bytes.reserve(static_cast<std::size_t>(meta.st_size));
        std::array<std::uint8_t, READER_BUFFER_SIZE> chunk;
        errno = 0;
        for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;)
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(MEMORY_LIMIT_EXCEEDED));
    }
    if (std::ferror(file)) return std::unexpected(decoder_error(LABEL, io_error_text(errno)));
    return bytes;
}


// The first frame of an animation, composited on the transparent canvas.
std::optional<std::string> decode_first_frame(std::span<const std::uint8_t> bytes, Rgba8Image& image) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return decoder_error(LABEL, "invalid parameter");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    Owned<WebPAnimDecoder, WebPAnimDecoderDelete> decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) return decoder_error(LABEL, "corrupt or truncated animation");
    WebPAnimInfo info{};
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != image.width ||
        info.canvas_height != image.height)
        return decoder_error(LABEL, "corrupt animation header");
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr)
        return decoder_error(LABEL, "corrupt or truncated animation frame");
    std::memcpy(image.pixels.data(), canvas, image.pixels.size());
    return std::nullopt;
}

std::optional<std::string> decode_still(std::span<const std::uint8_t> bytes, Rgba8Image& image) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return decoder_error(LABEL, "invalid parameter");
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(std::size_t{image.width} * 4);
    config.output.u.RGBA.size = image.pixels.size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return status_error(status);
    if (config.output.width != static_cast<int>(image.width) || config.output.height != static_cast<int>(image.height))
        return status_error(VP8_STATUS_BITSTREAM_ERROR);
    return std::nullopt;
}

}  // namespace

std::expected<DecoderHeader, std::string> webp_read_header(std::FILE* file) {
    auto header = read_webp_header(FileSource(file));
    if (!header) return std::unexpected(header.error());
    return header->header;
}

std::expected<DecodedImage, std::string> webp_decode(std::FILE* file) {
    auto bytes = read_stream(file);
    if (!bytes) return std::unexpected(bytes.error());
    auto header = read_webp_header(MemorySource(*bytes));
    if (!header) return std::unexpected(header.error());
    auto image = allocate_decoded_image(header->header.width, header->header.height);
    if (!image) return std::unexpected(image.error());
    const auto error = header->animated ? decode_first_frame(*bytes, *image) : decode_still(*bytes, *image);
    if (error) return std::unexpected(*error);
    return DecodedImage{header->header, std::move(*image)};
}
