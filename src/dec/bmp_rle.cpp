#include "dec/bmp_rle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "dec/reader.h"

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::Bmp);

// Escape codes after a zero count.
constexpr std::uint8_t END_OF_LINE = 0;
constexpr std::uint8_t END_OF_BITMAP = 1;
constexpr std::uint8_t DELTA = 2;

std::unexpected<Error> damaged(std::string_view what) {
    return decoder_error(LABEL, "Corrupt BMP (" + std::string(what) + ")");
}

// The coded bytes, read from the stream in chunks.
class RunBytes {
public:
    explicit RunBytes(std::FILE* file) : file_(file) {}

    // Copies the next `count` bytes to `out`; false when the data ends (or cannot be read) first.
    bool take(std::uint8_t* out, std::size_t count) {
        if (end_ - pos_ >= count) {
            std::memcpy(out, chunk_.data() + pos_, count);
            pos_ += count;
            return true;
        }
        while (count > 0) {
            if (pos_ == end_ && !refill()) return false;
            const std::size_t n = std::min(count, end_ - pos_);
            std::memcpy(out, chunk_.data() + pos_, n);
            pos_ += n;
            out += n;
            count -= n;
        }
        return true;
    }

    // Why the data ended: a read that failed, or the end of the file.
    std::unexpected<Error> ended() const {
        if (read_error_ != 0) return decoder_error(LABEL, io_error_text(read_error_));
        return decoder_error(LABEL, "truncated file (run-length data ends early)");
    }

private:
    bool refill() {
        errno = 0;
        end_ = std::fread(chunk_.data(), 1, chunk_.size(), file_);
        pos_ = 0;
        if (end_ == 0 && std::ferror(file_)) read_error_ = errno != 0 ? errno : EIO;
        return end_ > 0;
    }

    std::FILE* file_;
    std::array<std::uint8_t, 4096> chunk_{};
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    int read_error_ = 0;
};

// Where the runs paint: x along the row, and the row counted in storage order. Without an image
// the runs are only followed.
class Painter {
public:
    Painter(const BmpRleLayout& layout, Rgba8Image* image) : layout_(layout), image_(image) { find_row(); }

    bool finished() const { return row_ >= layout_.height; }

    void end_line() {
        x_ = 0;
        ++row_;
        find_row();
    }

    bool move(std::uint32_t dx, std::uint32_t dy) {
        if (std::uint64_t{x_} + dx > layout_.width || std::uint64_t{row_} + dy > layout_.height) return false;
        x_ += dx;
        row_ += dy;
        find_row();
        return true;
    }

    // True when `count` more pixels fit on the current row.
    bool fits(std::uint32_t count) const { return row_ < layout_.height && std::uint64_t{x_} + count <= layout_.width; }

    // Paints `count` pixels (that fit) of the indices `index(i)` gives.
    template <class Index>
    void put(unsigned count, Index index) {
        if (pixels_ != nullptr) {
            std::uint8_t* p = pixels_ + std::size_t{x_} * 4;
            for (unsigned i = 0; i < count; ++i, p += 4) std::memcpy(p, layout_.palette[index(i)].data(), 4);
        }
        x_ += count;
    }

private:
    // The start of the current row in the image; none past the last row or without an image.
    void find_row() {
        pixels_ = nullptr;
        if (image_ == nullptr || finished()) return;
        const std::uint32_t y = layout_.top_down ? row_ : layout_.height - 1 - row_;
        pixels_ = image_->pixels.data() + std::size_t{y} * layout_.width * 4;
    }

    const BmpRleLayout& layout_;
    Rgba8Image* image_;
    std::uint8_t* pixels_ = nullptr;
    std::uint32_t x_ = 0;
    std::uint32_t row_ = 0;
};

// The index of pixel `i` of a run: the byte itself (RLE8), or its high and low nibbles in turn (RLE4).
std::uint8_t run_index(unsigned bits, std::uint8_t packed, unsigned i) {
    if (bits == 8) return packed;
    return i % 2 == 0 ? packed >> 4 : packed & 0x0F;
}

Result<void> walk_runs(std::FILE* data, const BmpRleLayout& layout, Rgba8Image* image) {
    RunBytes bytes(data);
    Painter painter(layout, image);
    std::array<std::uint8_t, 256> absolute{};
    for (std::array<std::uint8_t, 2> pair{}; bytes.take(pair.data(), 2);) {
        const auto [count, value] = pair;
        if (count > 0) {  // a run of one index (RLE8) or of two alternating nibbles (RLE4)
            if (!painter.fits(count)) return damaged("run past the end of a row");
            painter.put(count, [&](unsigned i) { return run_index(layout.bits, value, i); });
            continue;
        }
        if (value == END_OF_LINE) {
            painter.end_line();
        } else if (value == END_OF_BITMAP) {
            return {};
        } else if (value == DELTA) {
            std::array<std::uint8_t, 2> step{};
            if (!bytes.take(step.data(), 2)) return bytes.ended();
            if (!painter.move(step[0], step[1])) return damaged("move past the image");
        } else {  // absolute: `value` indices, stored whole (RLE8) or in nibbles (RLE4), padded to 16 bits
            const std::size_t stored = layout.bits == 8 ? value : (value + 1u) / 2;
            if (!bytes.take(absolute.data(), stored)) return bytes.ended();
            if (!painter.fits(value)) return damaged("run past the end of a row");
            painter.put(value, [&](unsigned i) {
                return run_index(layout.bits, absolute[layout.bits == 8 ? i : i / 2], i);
            });
            std::uint8_t pad = 0;
            if (stored % 2 == 1) bytes.take(&pad, 1);  // a pad missing at the very end of the data is no loss
        }
    }
    // Data without an end-of-bitmap mark is whole only when every row has been ended.
    if (!painter.finished()) return bytes.ended();
    return {};
}

}  // namespace

Result<void> check_bmp_rle(std::FILE* data, const BmpRleLayout& layout) { return walk_runs(data, layout, nullptr); }

Result<void> paint_bmp_rle(std::FILE* data, const BmpRleLayout& layout, Rgba8Image& image) {
    return walk_runs(data, layout, &image);
}
