#include "dec/png.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include <spng.h>

#include "fmt/bytes.h"
#include "fmt/exif.h"
#include "fmt/png_chunks.h"
#include "util/owned.h"

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::Png);

using SpngPtr = Owned<spng_ctx, spng_ctx_free>;

std::unexpected<Error> png_error(int code) {
    if (code == SPNG_ESIGNATURE) return decoder_error(LABEL, "Invalid PNG signature.");
    // The stream ended, or the image data did, before the image was whole.
    if (code == SPNG_IO_EOF || code == SPNG_EOF || code == SPNG_EIDAT_TOO_SHORT)
        return decoder_error(LABEL, std::string("truncated file (") + spng_strerror(code) + ")");
    return decoder_error(LABEL, spng_strerror(code));
}

// ---- the stream libspng reads ------------------------------------------------------------------

constexpr std::size_t CHUNK_HEADER_SIZE = 8;  // length, type
constexpr std::size_t CHUNK_CRC_SIZE = 4;

// Chunks that libspng would read and this program never asks it for: text, and the ICC profile
// (the metadata carry-over reads that from the file itself). libspng inflates their contents
// whole, to many times the picture from a few bytes, so they are passed over unread.
constexpr std::array<std::string_view, 4> PASSED_OVER = {"tEXt", "zTXt", "iTXt", "iCCP"};

// The file as libspng sees it: chunk by chunk, without the chunks passed over. A chunk other than
// the image data that claims more bytes than the file has left ends the stream there, as the read
// of it would, but before libspng allocates its claimed length. A stream that does not start with
// the PNG signature is handed on as it is, for libspng to refuse.
class ChunkFilter {
public:
    explicit ChunkFilter(std::FILE* file) : stream_{file} {
        const std::uint64_t size = stream_.size();
        const off_t at = ::ftello(file);
        const std::uint64_t start = at > 0 ? static_cast<std::uint64_t>(at) : 0;
        // A stream whose size is unknown is taken as long as its chunks say.
        left_in_file_ = size == 0 ? UINT64_MAX : size - std::min(size, start);
    }

    static int read(spng_ctx*, void* user, void* dest, std::size_t length) {
        return static_cast<ChunkFilter*>(user)->fill(static_cast<std::uint8_t*>(dest), length);
    }

private:
    enum class Stage { Signature, Chunks, Raw };

    int fill(std::uint8_t* out, std::size_t length) {
        while (length > 0) {
            if (pending_ < pending_end_) {
                const std::size_t n = std::min(length, pending_end_ - pending_);
                std::memcpy(out, head_.data() + pending_, n);
                pending_ += n, out += n, length -= n;
            } else if (passing_ > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, passing_));
                if (int rc = pass(out, n)) return rc;
                if (stage_ == Stage::Chunks) passing_ -= n;
                out += n, length -= n;
            } else if (int rc = stage_ == Stage::Signature ? take_signature() : next_chunk()) {
                return rc;
            }
        }
        return 0;
    }

    int pass(std::uint8_t* out, std::size_t length) {
        const std::size_t got = stream_.read(out, length);
        left_in_file_ -= std::min<std::uint64_t>(left_in_file_, got);
        if (got == length) return 0;
        return stream_.hit_end ? SPNG_IO_EOF : SPNG_IO_ERROR;
    }

    void hand_on(std::size_t header_bytes, std::uint64_t then_pass) {
        pending_ = 0;
        pending_end_ = header_bytes;
        passing_ = then_pass;
    }

    // The signature goes on as it is; chunks are looked at only behind the PNG signature.
    int take_signature() {
        if (int rc = pass(head_.data(), PNG_SIGNATURE.size())) return rc;
        stage_ = std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), head_.begin()) ? Stage::Chunks : Stage::Raw;
        hand_on(PNG_SIGNATURE.size(), stage_ == Stage::Raw ? UINT64_MAX : 0);
        return 0;
    }

    // Reads chunk headers, stepping over the chunks passed over, up to the next one to hand on.
    int next_chunk() {
        for (;;) {
            if (int rc = pass(head_.data(), CHUNK_HEADER_SIZE)) return rc;
            const std::uint64_t rest = std::uint64_t{load_be<4>(head_.data())} + CHUNK_CRC_SIZE;
            const std::string_view type(reinterpret_cast<const char*>(head_.data()) + 4, 4);
            if (type != "IDAT" && rest > left_in_file_) return SPNG_IO_EOF;
            if (std::ranges::find(PASSED_OVER, type) == PASSED_OVER.end()) {
                hand_on(CHUNK_HEADER_SIZE, rest);
                return 0;
            }
            if (::fseeko(stream_.file, static_cast<off_t>(rest), SEEK_CUR) != 0) return SPNG_IO_ERROR;
            left_in_file_ -= std::min(left_in_file_, rest);
        }
    }

    ReaderStream stream_;
    std::uint64_t left_in_file_ = 0;
    Stage stage_ = Stage::Signature;
    std::array<std::uint8_t, CHUNK_HEADER_SIZE> head_{};  ///< the signature or a chunk header
    std::size_t pending_ = 0, pending_end_ = 0;           ///< the part of head_ still to hand on
    std::uint64_t passing_ = 0;                           ///< bytes to hand on from the file after it
};

// ---- header and pixels ---------------------------------------------------------------------------

struct OpenedPng {
    std::unique_ptr<ChunkFilter> source;  ///< declared first: the context reads through it
    SpngPtr ctx;
    DecoderHeader header;
};

// Reads the signature, IHDR and every chunk before the image data.
Result<OpenedPng> open_png(std::FILE* file) {
    OpenedPng png{std::make_unique<ChunkFilter>(file), SpngPtr(spng_ctx_new(0)), {}};
    spng_ctx* ctx = png.ctx.get();
    if (ctx == nullptr) return png_error(SPNG_EMEM);
    if (int rc = spng_set_png_stream(ctx, ChunkFilter::read, png.source.get())) return png_error(rc);

    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx, &ihdr)) return png_error(rc);
    if (auto sized = check_decoder_size(ihdr.width, ihdr.height); !sized) return std::unexpected(sized.error());
    png.header.width = ihdr.width;
    png.header.height = ihdr.height;

    spng_trns trns{};
    const int trns_rc = spng_get_trns(ctx, &trns);
    if (trns_rc != 0 && trns_rc != SPNG_ECHUNKAVAIL) return png_error(trns_rc);
    png.header.has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                           ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || trns_rc == 0;

    spng_exif exif{};
    if (spng_get_exif(ctx, &exif) == 0 && exif.data != nullptr)
        png.header.orientation =
            exif_orientation(std::span(reinterpret_cast<const std::uint8_t*>(exif.data), exif.length));
    return png;
}

}  // namespace

Result<DecoderHeader> png_read_header(std::FILE* file) {
    auto png = open_png(file);
    if (!png) return std::unexpected(png.error());
    return png->header;
}

Result<DecodedImage> png_decode(std::FILE* file) {
    auto png = open_png(file);
    if (!png) return std::unexpected(png.error());
    auto image = allocate_decoded_image(png->header.width, png->header.height);
    if (!image) return std::unexpected(image.error());
    const int rc = spng_decode_image(png->ctx.get(), image->pixels.data(), image->pixels.size(), SPNG_FMT_RGBA8,
                                     SPNG_DECODE_TRNS);
    if (rc != 0) return png_error(rc);
    return DecodedImage{png->header, std::move(*image)};
}
