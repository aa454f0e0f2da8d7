#include "dec/bmp_rle.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "dec/reader.h"
#include "fmt/bytes.h"

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::Bmp);

constexpr std::size_t FILE_HEADER_SIZE = 14;
constexpr std::size_t INFO_HEADER_MIN = 40;  // BITMAPINFOHEADER and the later, longer headers
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;

// Offsets in the file.
constexpr std::size_t PIXEL_OFFSET_AT = 10;
constexpr std::size_t INFO_SIZE_AT = 14;
constexpr std::size_t WIDTH_AT = 18;
constexpr std::size_t HEIGHT_AT = 22;
constexpr std::size_t BITS_AT = 28;
constexpr std::size_t COMPRESSION_AT = 30;
constexpr std::size_t COLOURS_USED_AT = 46;

// Escape codes after a zero count.
constexpr std::uint8_t END_OF_LINE = 0;
constexpr std::uint8_t END_OF_BITMAP = 1;
constexpr std::uint8_t DELTA = 2;

std::unexpected<Error> damaged(std::string_view what) { return decoder_error(LABEL, "Corrupt BMP (" + std::string(what) + ")"); }

std::unexpected<Error> truncated() { return decoder_error(LABEL, "truncated file (run-length data ends early)"); }

// Where the runs paint: x along the row, and the row counted in storage order.
class Painter {
public:
    Painter(const BmpRleLayout& layout, Rgba8Image& image) : layout_(layout), image_(image) {}

    bool finished() const { return row_ >= layout_.height; }

    void end_line() {
        x_ = 0;
        ++row_;
    }

    bool move(std::uint32_t dx, std::uint32_t dy) {
        if (std::uint64_t{x_} + dx > layout_.width || std::uint64_t{row_} + dy > layout_.height) return false;
        x_ += dx;
        row_ += dy;
        return true;
    }

    // True when `count` more pixels fit on the current row.
    bool fits(std::uint32_t count) const { return row_ < layout_.height && std::uint64_t{x_} + count <= layout_.width; }

    void put(std::uint8_t index) {
        const std::uint32_t y = layout_.top_down ? row_ : layout_.height - 1 - row_;
        std::uint8_t* p = image_.pixels.data() + (std::size_t{y} * layout_.width + x_) * 4;
        const auto& colour = layout_.palette[index];
        p[0] = colour[0];
        p[1] = colour[1];
        p[2] = colour[2];
        p[3] = colour[3];
        ++x_;
    }

private:
    const BmpRleLayout& layout_;
    Rgba8Image& image_;
    std::uint32_t x_ = 0;
    std::uint32_t row_ = 0;
};

}  // namespace

bool is_bmp_rle(std::span<const std::uint8_t> head) {
    if (head.size() < BMP_RLE_PROBE_BYTES || head[0] != 'B' || head[1] != 'M') return false;
    if (load_le<4>(&head[INFO_SIZE_AT]) < INFO_HEADER_MIN) return false;
    const std::uint32_t compression = load_le<4>(&head[COMPRESSION_AT]);
    return compression == BI_RLE8 || compression == BI_RLE4;
}

Result<std::optional<BmpRleLayout>> read_bmp_rle_layout(std::span<const std::uint8_t> head) {
    if (!is_bmp_rle(head)) return std::optional<BmpRleLayout>{};
    const ByteReader bytes{head, true};
    const std::uint32_t info_size = bytes.u32(INFO_SIZE_AT);
    if (!bytes.fits(FILE_HEADER_SIZE, INFO_HEADER_MIN)) return truncated();

    BmpRleLayout layout;
    const auto width = static_cast<std::int32_t>(bytes.u32(WIDTH_AT));
    const auto height = static_cast<std::int32_t>(bytes.u32(HEIGHT_AT));
    if (width < 0) return damaged("negative width");
    layout.width = static_cast<std::uint32_t>(width);
    layout.top_down = height < 0;
    layout.height = static_cast<std::uint32_t>(height < 0 ? -std::int64_t{height} : height);
    const bool rle8 = bytes.u32(COMPRESSION_AT) == BI_RLE8;
    layout.bits = rle8 ? 8 : 4;
    if (bytes.u16(BITS_AT) != layout.bits) return damaged("bit depth does not match the run-length coding");
    layout.data_offset = bytes.u32(PIXEL_OFFSET_AT);

    // The palette follows the info header: BGRx entries, as many as the header says (all by default).
    const std::uint32_t stored = bytes.u32(COLOURS_USED_AT);
    const std::uint32_t entries = stored == 0 || stored > (1u << layout.bits) ? 1u << layout.bits : stored;
    const std::uint64_t palette_at = std::uint64_t{FILE_HEADER_SIZE} + info_size;
    if (!bytes.fits(palette_at, std::uint64_t{entries} * 4)) return truncated();
    for (auto& colour : layout.palette) colour = {0, 0, 0, 255};
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t at = static_cast<std::size_t>(palette_at) + i * 4;
        layout.palette[i] = {head[at + 2], head[at + 1], head[at], 255};
    }
    return std::optional<BmpRleLayout>{layout};
}

Result<void> decode_bmp_rle(std::span<const std::uint8_t> file, const BmpRleLayout& layout, Rgba8Image& image) {
    if (layout.data_offset > file.size()) return truncated();
    const std::span<const std::uint8_t> data = file.subspan(static_cast<std::size_t>(layout.data_offset));
    Painter painter(layout, image);
    std::size_t pos = 0;
    const auto have = [&](std::size_t count) { return data.size() - pos >= count; };
    while (have(2)) {
        const std::uint8_t count = data[pos];
        const std::uint8_t value = data[pos + 1];
        pos += 2;
        if (count > 0) {  // a run of one index (RLE8) or of two alternating nibbles (RLE4)
            if (!painter.fits(count)) return damaged("run past the end of a row");
            for (unsigned i = 0; i < count; ++i)
                painter.put(layout.bits == 8 ? value : (i % 2 == 0 ? value >> 4 : value & 0x0F));
            continue;
        }
        if (value == END_OF_LINE) {
            painter.end_line();
        } else if (value == END_OF_BITMAP) {
            return {};
        } else if (value == DELTA) {
            if (!have(2)) return truncated();
            if (!painter.move(data[pos], data[pos + 1])) return damaged("move past the image");
            pos += 2;
        } else {  // absolute: `value` indices, stored whole (RLE8) or in nibbles (RLE4), padded to 16 bits
            const std::size_t bytes = layout.bits == 8 ? value : (value + 1u) / 2;
            if (!have(bytes)) return truncated();
            if (!painter.fits(value)) return damaged("run past the end of a row");
            for (unsigned i = 0; i < value; ++i) {
                const std::uint8_t packed = data[pos + (layout.bits == 8 ? i : i / 2)];
                painter.put(layout.bits == 8 ? packed : (i % 2 == 0 ? packed >> 4 : packed & 0x0F));
            }
            pos = std::min(data.size(), pos + bytes + (bytes & 1));
        }
    }
    // Data without an end-of-bitmap mark is whole only when every row has been ended.
    if (!painter.finished()) return truncated();
    return {};
}
