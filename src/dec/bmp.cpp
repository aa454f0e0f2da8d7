#include "dec/bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "dec/bmp_rle.h"
#include "fmt/bytes.h"

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::Bmp);

constexpr std::size_t FILE_HEADER_SIZE = 14;

// Info header sizes: OS/2's core header, BITMAPINFOHEADER, its extensions by the colour masks (V2)
// and the alpha mask (V3), and the V4 and V5 headers.
constexpr std::uint32_t CORE_HEADER = 12;
constexpr std::uint32_t INFO_HEADER = 40;
constexpr std::uint32_t V2_HEADER = 52;
constexpr std::uint32_t V3_HEADER = 56;
constexpr std::uint32_t V4_HEADER = 108;
constexpr std::uint32_t V5_HEADER = 124;
constexpr std::uint32_t INFO_HEADER_SIZES[] = {INFO_HEADER, V2_HEADER, V3_HEADER, V4_HEADER, V5_HEADER};

// Compressions.
constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

// Offsets in the file: the file header, then the core header or the info header.
constexpr std::size_t PIXEL_OFFSET_AT = 10;
constexpr std::size_t INFO_SIZE_AT = 14;
constexpr std::size_t CORE_WIDTH_AT = 18;
constexpr std::size_t CORE_HEIGHT_AT = 20;
constexpr std::size_t CORE_PLANES_AT = 22;
constexpr std::size_t CORE_BITS_AT = 24;
constexpr std::size_t WIDTH_AT = 18;
constexpr std::size_t HEIGHT_AT = 22;
constexpr std::size_t PLANES_AT = 26;
constexpr std::size_t BITS_AT = 28;
constexpr std::size_t COMPRESSION_AT = 30;
constexpr std::size_t COLOURS_USED_AT = 46;
constexpr std::size_t MASKS_AT = 54;  // red, green, blue, then alpha in the V3 header on

using Masks = std::array<std::uint32_t, 4>;  // red, green, blue, alpha

// The masks of uncompressed 16- and 32-bit pixels: 5-5-5, and 8-8-8 with the fourth byte apart.
constexpr Masks RGB555 = {0x7C00, 0x03E0, 0x001F, 0};
constexpr Masks RGB888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};

// The bit fields of 32-bit pixels stored B, G, R, A.
constexpr Masks BGRA = {0xFF0000, 0x00FF00, 0x0000FF, 0xFF000000};

std::unexpected<Error> damaged(std::string_view what) {
    return decoder_error(LABEL, "Corrupt BMP (" + std::string(what) + ")");
}

std::unexpected<Error> truncated(std::string_view what) {
    return decoder_error(LABEL, "truncated file (" + std::string(what) + ")");
}

std::unexpected<Error> unsupported(std::string_view what) {
    return decoder_error(LABEL, "BMP type not supported: " + std::string(what));
}

// Exactly `count` bytes; a read that the end of the file cuts short is a truncated file.
Result<void> read_exact(std::FILE* file, std::uint8_t* out, std::size_t count, std::string_view what) {
    errno = 0;
    if (std::fread(out, 1, count, file) == count) return {};
    if (std::ferror(file)) return decoder_error(LABEL, io_error_text(errno != 0 ? errno : EIO));
    return truncated(what);
}

Result<void> seek_to(std::FILE* file, std::uint64_t offset) {
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return decoder_error(LABEL, io_error_text(errno));
    return {};
}

bool is_rle(std::uint32_t compression) { return compression == BI_RLE8 || compression == BI_RLE4; }

bool has_bit_fields(std::uint32_t compression) {
    return compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS;
}

// What the headers say.
struct BmpHeaders {
    std::uint32_t info_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;  // rows stored top first (a negative height)
    unsigned bits = 0;
    std::uint32_t compression = BI_RGB;
    Masks masks{};                   // of 16- and 32-bit pixels
    bool fourth_byte_alpha = false;  // 32-bit BI_RGB: the fourth byte is alpha unless it is 0 everywhere
    std::uint32_t colours_used = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t headers_end = 0;  // where the palette, if any, begins
    BmpPalette palette{};
};

// The file header and the info header as stored, at their offsets in the file.
struct StoredHeaders {
    std::array<std::uint8_t, FILE_HEADER_SIZE + V5_HEADER> bytes{};
    std::uint32_t info_size = 0;

    std::uint32_t u16(std::size_t at) const { return load_le<2>(&bytes[at]); }
    std::uint32_t u32(std::size_t at) const { return load_le<4>(&bytes[at]); }
    std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
};

// Reads the file header and the info header (its first V5_HEADER bytes; the stream is left after it).
Result<StoredHeaders> read_stored_headers(std::FILE* file) {
    StoredHeaders stored;
    std::uint8_t* bytes = stored.bytes.data();
    if (auto read = read_exact(file, bytes, FILE_HEADER_SIZE + 4, "headers cut short"); !read)
        return std::unexpected(read.error());
    if (bytes[0] != 'B' || bytes[1] != 'M') return damaged("not a BMP file");
    stored.info_size = stored.u32(INFO_SIZE_AT);
    if (stored.info_size != CORE_HEADER && stored.info_size < INFO_HEADER)
        return unsupported("info header of " + std::to_string(stored.info_size) + " bytes");
    const std::uint32_t kept = std::min(stored.info_size, V5_HEADER);
    if (auto read = read_exact(file, bytes + FILE_HEADER_SIZE + 4, kept - 4, "headers cut short"); !read)
        return std::unexpected(read.error());
    if (stored.info_size > kept) {
        if (auto moved = seek_to(file, std::uint64_t{FILE_HEADER_SIZE} + stored.info_size); !moved)
            return std::unexpected(moved.error());
    }
    return stored;
}

// Which depths each coding stores.
Result<void> check_coding(const BmpHeaders& headers) {
    const unsigned bits = headers.bits;
    switch (headers.compression) {
        case BI_RGB:
            if (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 24) return {};
            if ((bits == 16 || bits == 32) && headers.info_size != CORE_HEADER) return {};
            return damaged(std::to_string(bits) + " bits per pixel");
        case BI_RLE8:
        case BI_RLE4:
            if (bits == (headers.compression == BI_RLE8 ? 8u : 4u)) return {};
            return damaged("bit depth does not match the run-length coding");
        case BI_BITFIELDS:
        case BI_ALPHABITFIELDS:
            if (bits == 16 || bits == 32) return {};
            return damaged("bit fields with " + std::to_string(bits) + " bits per pixel");
        default: return unsupported("unsupported compression " + std::to_string(headers.compression));
    }
}

// Size, depth and coding from the core header or the info header.
Result<BmpHeaders> parse_info(const StoredHeaders& stored) {
    BmpHeaders headers;
    headers.info_size = stored.info_size;
    headers.data_offset = stored.u32(PIXEL_OFFSET_AT);
    std::uint32_t planes = 0;
    if (stored.info_size == CORE_HEADER) {
        headers.width = stored.u16(CORE_WIDTH_AT);
        headers.height = stored.u16(CORE_HEIGHT_AT);
        planes = stored.u16(CORE_PLANES_AT);
        headers.bits = stored.u16(CORE_BITS_AT);
    } else {
        const std::int32_t width = stored.i32(WIDTH_AT);
        const std::int32_t height = stored.i32(HEIGHT_AT);
        if (width < 0) return damaged("negative width");
        headers.width = static_cast<std::uint32_t>(width);
        headers.top_down = height < 0;
        headers.height = static_cast<std::uint32_t>(height < 0 ? -std::int64_t{height} : height);
        planes = stored.u16(PLANES_AT);
        headers.bits = stored.u16(BITS_AT);
        headers.compression = stored.u32(COMPRESSION_AT);
        headers.colours_used = stored.u32(COLOURS_USED_AT);
        // The run-length codings read the first 40 bytes alone, which every longer header starts with.
        const bool known = std::ranges::find(INFO_HEADER_SIZES, stored.info_size) != std::end(INFO_HEADER_SIZES);
        if (!known && !is_rle(headers.compression))
            return unsupported("info header of " + std::to_string(stored.info_size) + " bytes");
    }
    if (planes != 1) return damaged(std::to_string(planes) + " planes");
    if (auto coding = check_coding(headers); !coding) return std::unexpected(coding.error());
    headers.headers_end = FILE_HEADER_SIZE + std::uint64_t{stored.info_size};
    return headers;
}

// The masks of 16- and 32-bit pixels: inside the header from the V2 header on, else in the mask
// words that follow a 40-byte header; the defaults without bit fields.
Result<void> read_masks(std::FILE* file, const StoredHeaders& stored, BmpHeaders& headers) {
    if (!has_bit_fields(headers.compression)) {
        if (headers.bits == 16) headers.masks = RGB555;
        if (headers.bits == 32) headers.masks = RGB888;
        headers.fourth_byte_alpha = headers.bits == 32 && headers.compression == BI_RGB;
        return {};
    }
    if (headers.info_size == INFO_HEADER) {
        const std::size_t words = headers.compression == BI_ALPHABITFIELDS ? 4 : 3;
        std::array<std::uint8_t, 16> bytes{};
        if (auto read = read_exact(file, bytes.data(), words * 4, "bit field masks cut short"); !read)
            return std::unexpected(read.error());
        for (std::size_t i = 0; i < words; ++i) headers.masks[i] = load_le<4>(&bytes[i * 4]);
        headers.headers_end += words * 4;
        return {};
    }
    const std::size_t words = headers.info_size >= V3_HEADER ? 4 : 3;
    for (std::size_t i = 0; i < words; ++i) headers.masks[i] = stored.u32(MASKS_AT + i * 4);
    return {};
}

// The palette between the headers and the pixel data: BGR entries after a core header, BGRx after
// the others; at most 2^bits of them, no more than the header says (an info header's count of 0
// means all) and no more than lie before the pixel data. The entries it lacks are opaque black.
Result<void> read_palette(std::FILE* file, BmpHeaders& headers) {
    for (auto& colour : headers.palette) colour = {0, 0, 0, 255};
    if (headers.bits > 8) return {};
    const std::size_t entry = headers.info_size == CORE_HEADER ? 3 : 4;
    std::uint64_t entries = std::uint64_t{1} << headers.bits;
    if (headers.colours_used != 0) entries = std::min<std::uint64_t>(entries, headers.colours_used);
    entries = std::min(entries, (headers.data_offset - headers.headers_end) / entry);
    std::array<std::uint8_t, 256 * 4> bytes{};
    if (auto read = read_exact(file, bytes.data(), static_cast<std::size_t>(entries) * entry, "palette cut short"); !read)
        return std::unexpected(read.error());
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint8_t* bgr = &bytes[i * entry];
        headers.palette[i] = {bgr[2], bgr[1], bgr[0], 255};
    }
    return {};
}

// Reads the headers, the masks and the palette; the stream is left where the palette ends.
Result<BmpHeaders> read_headers(std::FILE* file) {
    auto stored = read_stored_headers(file);
    if (!stored) return std::unexpected(stored.error());
    auto headers = parse_info(*stored);
    if (!headers) return std::unexpected(headers.error());
    if (auto masks = read_masks(file, *stored, *headers); !masks) return std::unexpected(masks.error());
    if (headers->data_offset < headers->headers_end) return damaged("pixel data inside the headers");
    if (auto palette = read_palette(file, *headers); !palette) return std::unexpected(palette.error());
    return headers;
}

// The decoder's header, after the size tests. Pixels that no run reaches stay transparent, so a
// run-length coded file counts as having alpha.
Result<DecoderHeader> decoder_header(const BmpHeaders& headers) {
    if (auto sized = check_decoder_size(headers.width, headers.height); !sized) return std::unexpected(sized.error());
    DecoderHeader header;
    header.width = headers.width;
    header.height = headers.height;
    header.has_alpha = is_rle(headers.compression) || headers.fourth_byte_alpha ||
                       (has_bit_fields(headers.compression) && headers.masks[3] != 0);
    return header;
}

// ---- uncompressed pixels ------------------------------------------------------------------------

// One channel of 16- or 32-bit pixels: the bits of its mask, scaled to 8 bits; `absent` when the
// mask is empty. Fields of up to 8 bits are looked up.
class FieldScale {
public:
    FieldScale(std::uint32_t mask, std::uint8_t absent) : mask_(mask) {
        shift_ = mask == 0 ? 0 : static_cast<unsigned>(std::countr_zero(mask));
        max_ = mask >> shift_;
        table_[0] = absent;
        if (max_ != 0 && max_ < table_.size())
            for (std::uint32_t v = 0; v <= max_; ++v) table_[v] = scaled(v, max_);
    }

    bool looked_up() const { return max_ < table_.size(); }

    // The level of a field that is looked up.
    std::uint8_t narrow(std::uint32_t pixel) const { return table_[(pixel & mask_) >> shift_]; }

    std::uint8_t operator()(std::uint32_t pixel) const {
        return looked_up() ? narrow(pixel) : scaled((pixel & mask_) >> shift_, max_);
    }

private:
    // v x 255 / max, rounded half up. Fields of 5 and 6 bits take the bit replication that 16-bit
    // pixels are commonly decoded with, which differs from that by one at a few levels.
    static std::uint8_t scaled(std::uint32_t v, std::uint32_t max) {
        if (max == 31) return static_cast<std::uint8_t>(v << 3 | v >> 2);
        if (max == 63) return static_cast<std::uint8_t>(v << 2 | v >> 4);
        return static_cast<std::uint8_t>((std::uint64_t{v} * 510 + max) / (std::uint64_t{max} * 2));
    }

    std::uint32_t mask_;
    unsigned shift_ = 0;
    std::uint32_t max_ = 0;
    std::array<std::uint8_t, 256> table_{};
};

// Turns stored rows into RGBA rows in place. A stored row is read into the start of its RGBA row
// (it is never longer); pixel x takes its bytes from offset x * bits / 8 on and writes bytes 4x to
// 4x + 3, so going from the last pixel to the first never overwrites a byte still to be read.
class RowExpander {
public:
    explicit RowExpander(const BmpHeaders& headers)
        : headers_(headers),
          red_(headers.masks[0], 0),
          green_(headers.masks[1], 0),
          blue_(headers.masks[2], 0),
          alpha_(headers.masks[3], 255) {}

    void operator()(std::uint8_t* row, std::uint32_t width) {
        if (headers_.bits <= 8) {
            expand_indices(row, width);
        } else if (headers_.bits == 24) {
            expand_bgr(row, width);
        } else if (headers_.fourth_byte_alpha || (headers_.bits == 32 && headers_.masks == BGRA)) {
            expand_bgra(row, width);
        } else {
            expand_fields(row, width);
        }
    }

    // The fourth bytes of 32-bit B, G, R, A pixels ORed together: 0 when they are 0 everywhere.
    std::uint8_t fourth_bytes_seen() const { return fourth_bytes_; }

private:
    void expand_indices(std::uint8_t* row, std::uint32_t width) const {
        const unsigned bits = headers_.bits;
        const unsigned index_mask = (1u << bits) - 1;
        for (std::uint32_t x = width; x-- > 0;) {
            const std::size_t first_bit = std::size_t{x} * bits;  // the leftmost pixel in the high bits
            const unsigned shift = 8 - bits - static_cast<unsigned>(first_bit % 8);
            const unsigned index = (row[first_bit / 8] >> shift) & index_mask;
            std::memcpy(row + std::size_t{x} * 4, headers_.palette[index].data(), 4);
        }
    }

    static void expand_bgr(std::uint8_t* row, std::uint32_t width) {
        for (std::uint32_t x = width; x-- > 0;) {
            const std::uint8_t* bgr = row + std::size_t{x} * 3;
            const std::array<std::uint8_t, 4> rgba = {bgr[2], bgr[1], bgr[0], 255};
            std::memcpy(row + std::size_t{x} * 4, rgba.data(), 4);
        }
    }

    void expand_bgra(std::uint8_t* row, std::uint32_t width) {
        std::uint8_t seen = fourth_bytes_;
        for (std::uint8_t* p = row; p != row + std::size_t{width} * 4; p += 4) {
            std::swap(p[0], p[2]);
            seen |= p[3];
        }
        fourth_bytes_ = seen;
    }

    void expand_fields(std::uint8_t* row, std::uint32_t width) const {
        const bool narrow = red_.looked_up() && green_.looked_up() && blue_.looked_up() && alpha_.looked_up();
        const auto narrow_rgba = [this](std::uint32_t v) {
            return std::array{red_.narrow(v), green_.narrow(v), blue_.narrow(v), alpha_.narrow(v)};
        };
        const auto wide_rgba = [this](std::uint32_t v) { return std::array{red_(v), green_(v), blue_(v), alpha_(v)}; };
        if (headers_.bits == 16 && narrow) return expand_words<2>(row, width, narrow_rgba);
        if (narrow) return expand_words<4>(row, width, narrow_rgba);
        if (headers_.bits == 16) return expand_words<2>(row, width, wide_rgba);
        expand_words<4>(row, width, wide_rgba);
    }

    template <std::size_t SIZE, class Convert>
    static void expand_words(std::uint8_t* row, std::uint32_t width, Convert convert) {
        for (std::uint32_t x = width; x-- > 0;) {
            const std::array<std::uint8_t, 4> rgba = convert(load_le<SIZE>(row + std::size_t{x} * SIZE));
            std::memcpy(row + std::size_t{x} * 4, rgba.data(), 4);
        }
    }


    const BmpHeaders& headers_;
    FieldScale red_, green_, blue_, alpha_;
    std::uint8_t fourth_bytes_ = 0;
};

void make_opaque(Rgba8Image& image) {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
}

// Rows padded to 4 bytes, bottom row first unless the height is negative. The pixel data must be
// in the file before a buffer of the image's size is made.
Result<DecodedImage> decode_rows(std::FILE* file, const BmpHeaders& headers, const DecoderHeader& header) {
    const std::uint64_t row_bytes = (std::uint64_t{headers.width} * headers.bits + 31) / 32 * 4;
    if (headers.data_offset + row_bytes * headers.height > ReaderStream{file}.size())
        return truncated("pixel data missing");
    auto image = allocate_decoded_image(headers.width, headers.height);
    if (!image) return std::unexpected(image.error());
    if (auto moved = seek_to(file, headers.data_offset); !moved) return std::unexpected(moved.error());
    RowExpander expand(headers);
    for (std::uint32_t stored = 0; stored < headers.height; ++stored) {
        const std::uint32_t y = headers.top_down ? stored : headers.height - 1 - stored;
        std::uint8_t* row = image->pixels.data() + std::size_t{y} * headers.width * 4;
        if (auto read = read_exact(file, row, static_cast<std::size_t>(row_bytes), "pixel data missing"); !read)
            return std::unexpected(read.error());
        expand(row, headers.width);
    }
    if (headers.fourth_byte_alpha && expand.fourth_bytes_seen() == 0) make_opaque(*image);
    return DecodedImage{header, std::move(*image)};
}

// ---- run-length coded pixels ----------------------------------------------------------------

// A few bytes of runs may rightly stand for any canvas (an early end-of-bitmap mark leaves the
// rest transparent), so the length of the data bounds nothing. The runs are followed once before
// the canvas is made instead: damaged or cut data fails without it.
Result<DecodedImage> decode_runs(std::FILE* file, const BmpHeaders& headers, const DecoderHeader& header) {
    const BmpRleLayout layout{headers.width, headers.height, headers.top_down, headers.bits, headers.palette};
    if (auto moved = seek_to(file, headers.data_offset); !moved) return std::unexpected(moved.error());
    if (auto checked = check_bmp_rle(file, layout); !checked) return std::unexpected(checked.error());
    auto image = allocate_decoded_image(headers.width, headers.height);
    if (!image) return std::unexpected(image.error());
    if (auto moved = seek_to(file, headers.data_offset); !moved) return std::unexpected(moved.error());
    if (auto painted = paint_bmp_rle(file, layout, *image); !painted) return std::unexpected(painted.error());
    return DecodedImage{header, std::move(*image)};
}

}  // namespace

Result<DecoderHeader> bmp_read_header(std::FILE* file) {
    auto headers = read_headers(file);
    if (!headers) return std::unexpected(headers.error());
    return decoder_header(*headers);
}

Result<DecodedImage> bmp_decode(std::FILE* file) {
    auto headers = read_headers(file);
    if (!headers) return std::unexpected(headers.error());
    auto header = decoder_header(*headers);
    if (!header) return std::unexpected(header.error());
    if (is_rle(headers->compression)) return decode_runs(file, *headers, *header);
    return decode_rows(file, *headers, *header);
}
