#include "dec/bmp.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "dec/bmp_rle.h"
#include "util/owned.h"

namespace {

// stb_image allocates the image it decodes. While a decode runs, the buffer made for the result
// is lent to it: an allocation of exactly that size gets the lent buffer, so the pixels land in
// place and are never copied. Anything else goes to the heap as usual.
struct LentBuffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool in_use = false;
};
thread_local LentBuffer* lent_buffer = nullptr;

bool is_lent(const void* p) { return lent_buffer != nullptr && lent_buffer->in_use && p == lent_buffer->data; }

void* stb_allocate(std::size_t size) {
    if (lent_buffer != nullptr && !lent_buffer->in_use && size == lent_buffer->size) {
        lent_buffer->in_use = true;
        return lent_buffer->data;
    }
    return std::malloc(size);
}

void stb_release(void* p) {
    if (is_lent(p)) {
        lent_buffer->in_use = false;
        return;
    }
    std::free(p);
}

[[maybe_unused]] void* stb_reallocate(void* p, std::size_t size) {
    if (!is_lent(p)) return std::realloc(p, size);
    void* moved = std::malloc(size);
    if (moved != nullptr) {
        std::memcpy(moved, p, std::min(size, lent_buffer->size));
        lent_buffer->in_use = false;
    }
    return moved;
}

}  // namespace

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
// The program's own pixel limit decides which images are too large, not stb's default side limit.
#define STBI_MAX_DIMENSIONS 0x7FFFFFFF
#define STBI_MALLOC(size) stb_allocate(size)
#define STBI_REALLOC(p, size) stb_reallocate(p, size)
#define STBI_FREE(p) stb_release(p)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::Bmp);

// The stream stb reads through, and whether it asked for bytes past the end of the file. stb
// refills its buffer only when it needs a byte, and a refill may well come back short: only one
// that finds nothing left means the file is cut short.
struct BmpSource {
    ReaderStream stream;
    bool starved = false;
};

int read_source(void* user, char* data, int size) {
    auto* source = static_cast<BmpSource*>(user);
    if (size <= 0) return 0;
    const std::size_t got = source->stream.read(data, static_cast<std::size_t>(size));
    if (got == 0) source->starved = true;
    return static_cast<int>(got);
}

void skip_source(void* user, int count) { std::fseek(static_cast<BmpSource*>(user)->stream.file, count, SEEK_CUR); }

int at_end(void* user) { return std::feof(static_cast<BmpSource*>(user)->stream.file); }

constexpr stbi_io_callbacks CALLBACKS = {read_source, skip_source, at_end};

std::unexpected<Error> failure(const BmpSource& source) {
    if (source.starved) return decoder_error(LABEL, "truncated file (unexpected end of data)");
    const char* reason = stbi_failure_reason();
    return decoder_error(LABEL, reason != nullptr ? reason : "unknown error");
}

// What the decode needs of the header besides the size.
struct BmpLayout {
    std::uint64_t pixel_bytes = 0;  ///< offset of the pixel data plus the stored rows
};

// The file and info headers through stb's own parser (stbi_info would replace its reason for a
// refusal, "RLE" say, by a generic one).
Result<DecoderHeader> read_header(BmpSource& source, BmpLayout* layout = nullptr) {
    stbi_io_callbacks callbacks = CALLBACKS;
    stbi__context context;
    stbi__start_callbacks(&context, &callbacks, &source);
    stbi__bmp_data info{};
    info.all_a = 255;
    if (stbi__bmp_parse_header(&context, &info) == nullptr || source.starved) return failure(source);
    // stb keeps the sides as read; a negative height marks rows stored top first.
    const auto width = static_cast<std::int32_t>(context.img_x);
    const auto height = static_cast<std::int32_t>(context.img_y);
    if (width < 0) return decoder_error(LABEL, "Corrupt BMP (negative width)");
    DecoderHeader header;
    header.width = static_cast<std::uint32_t>(width);
    header.height = static_cast<std::uint32_t>(height < 0 ? -std::int64_t{height} : height);
    // The channel count stb reports: an alpha mask, or 32 bits per pixel without masks.
    header.has_alpha = !(info.bpp == 24 && info.ma == 0xFF000000u) && info.ma != 0;
    if (auto sized = check_decoder_size(header.width, header.height); !sized) return std::unexpected(sized.error());

    if (layout != nullptr) {
        // Rows are padded to 4 bytes; stb reads no compressed layout.
        const std::uint64_t bits = static_cast<std::uint64_t>(std::max(info.bpp, 0));
        const std::uint64_t row_bytes = (header.width * bits + 31) / 32 * 4;
        layout->pixel_bytes = static_cast<std::uint64_t>(std::max(info.offset, 0)) + row_bytes * header.height;
    }
    return header;
}

// Restores the previous loan however the decode ends.
struct LoanScope {
    LentBuffer* previous;
    explicit LoanScope(LentBuffer* loan) : previous(lent_buffer) { lent_buffer = loan; }
    ~LoanScope() { lent_buffer = previous; }
    LoanScope(const LoanScope&) = delete;
    LoanScope& operator=(const LoanScope&) = delete;
};


// A run-length coded file: its layout read from the whole file, which the decode then needs as
// well. Nothing when the file is coded otherwise (the stream is back at its start either way).
Result<std::optional<std::pair<BmpRleLayout, Bytes>>> read_rle_file(std::FILE* file) {
    std::array<std::uint8_t, BMP_RLE_PROBE_BYTES> head{};
    const std::size_t got = std::fread(head.data(), 1, head.size(), file);
    if (std::fseek(file, 0, SEEK_SET) != 0) return decoder_error(LABEL, "cannot rewind the stream");
    if (!is_bmp_rle(std::span(head.data(), got))) return std::nullopt;
    auto bytes = read_rest_of_stream(file, LABEL);
    if (!bytes) return std::unexpected(bytes.error());
    auto layout = read_bmp_rle_layout(*bytes);
    if (!layout) return std::unexpected(layout.error());
    return std::optional{std::pair{std::move(**layout), std::move(*bytes)}};
}

// Pixels that no run reaches stay transparent, so a run-length coded file counts as having alpha.
DecoderHeader rle_header(const BmpRleLayout& layout) { return DecoderHeader{layout.width, layout.height, true, 1}; }

}  // namespace

Result<DecoderHeader> bmp_read_header(std::FILE* file) {
    auto rle = read_rle_file(file);
    if (!rle) return std::unexpected(rle.error());
    if (*rle) {
        const DecoderHeader header = rle_header((*rle)->first);
        if (auto sized = check_decoder_size(header.width, header.height); !sized) return std::unexpected(sized.error());
        return header;
    }
    BmpSource source{ReaderStream{file}};
    return read_header(source);
}

Result<DecodedImage> bmp_decode(std::FILE* file) {
    auto rle = read_rle_file(file);
    if (!rle) return std::unexpected(rle.error());
    if (*rle) {
        const auto& [layout, bytes] = **rle;
        const DecoderHeader header = rle_header(layout);
        if (auto sized = check_decoder_size(header.width, header.height); !sized) return std::unexpected(sized.error());
        auto image = allocate_decoded_image(header.width, header.height);
        if (!image) return std::unexpected(image.error());
        if (auto painted = decode_bmp_rle(bytes, layout, *image); !painted) return std::unexpected(painted.error());
        return DecodedImage{header, std::move(*image)};
    }
    BmpSource source{ReaderStream{file}};
    BmpLayout layout;
    auto header = read_header(source, &layout);
    if (!header) return std::unexpected(header.error());
    // stb reads past the end of a file as zeros and would decode a short file to its claimed
    // size: the pixel data must be there before a buffer of that size is made.
    if (layout.pixel_bytes > source.stream.size()) return decoder_error(LABEL, "truncated file (pixel data missing)");
    auto image = allocate_decoded_image(header->width, header->height);
    if (!image) return std::unexpected(image.error());
    if (std::fseek(file, 0, SEEK_SET) != 0) return decoder_error(LABEL, "cannot rewind the stream");
    source.starved = false;

    LentBuffer loan{image->pixels.data(), image->pixels.size()};
    LoanScope scope(&loan);
    int width = 0, height = 0, channels = 0;
    Owned<stbi_uc, stbi_image_free> pixels(
        stbi_load_from_callbacks(&CALLBACKS, &source, &width, &height, &channels, STBI_rgb_alpha));
    if (!pixels || source.starved) return failure(source);
    if (static_cast<std::uint32_t>(width) != header->width || static_cast<std::uint32_t>(height) != header->height)
        return decoder_error(LABEL, "Corrupt BMP (size changed while decoding)");
    if (pixels.get() == loan.data) {
        pixels.release();  // the decoded image's own buffer
    } else {
        // stb made a buffer of its own after all: the pixels are copied once.
        std::memcpy(image->pixels.data(), pixels.get(), image->pixels.size());
    }
    return DecodedImage{*header, std::move(*image)};
}
