#include "fmt/exif.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace {

constexpr std::uint16_t ORIENTATION_TAG = 274;
constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::size_t TIFF_HEADER_SIZE = 8;
constexpr std::size_t IFD_ENTRY_SIZE = 12;

// Bounds-checked reads of a TIFF block in its byte order; every offset is checked against the
// block size as a 64-bit sum, so no offset or count can wrap around.
struct TiffBytes {
    std::span<const std::uint8_t> data;
    bool little_endian = true;

    bool fits(std::uint64_t offset, std::uint64_t length) const {
        return offset <= data.size() && length <= data.size() - offset;
    }
    std::uint16_t u16(std::size_t at) const {
        const unsigned a = data[at], b = data[at + 1];
        return static_cast<std::uint16_t>(little_endian ? a | b << 8 : a << 8 | b);
    }
    std::uint32_t u32(std::size_t at) const {
        const std::uint32_t first = u16(at), second = u16(at + 2);
        return little_endian ? second << 16 | first : first << 16 | second;
    }
};

}  // namespace

int exif_orientation(std::span<const std::uint8_t> exif) {
    static constexpr std::uint8_t EXIF_PREFIX[] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() >= sizeof EXIF_PREFIX &&
        std::equal(std::begin(EXIF_PREFIX), std::end(EXIF_PREFIX), exif.begin()))
        exif = exif.subspan(sizeof EXIF_PREFIX);

    if (exif.size() < TIFF_HEADER_SIZE) return 1;
    TiffBytes tiff{exif};
    if (exif[0] == 'I' && exif[1] == 'I') {
        tiff.little_endian = true;
    } else if (exif[0] == 'M' && exif[1] == 'M') {
        tiff.little_endian = false;
    } else {
        return 1;
    }
    if (tiff.u16(2) != 42) return 1;

    const std::uint64_t ifd = tiff.u32(4);
    if (!tiff.fits(ifd, 2)) return 1;
    const std::uint16_t count = tiff.u16(static_cast<std::size_t>(ifd));
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t entry = ifd + 2 + std::uint64_t{i} * IFD_ENTRY_SIZE;
        if (!tiff.fits(entry, IFD_ENTRY_SIZE)) return 1;
        const auto at = static_cast<std::size_t>(entry);
        if (tiff.u16(at) != ORIENTATION_TAG) continue;
        if (tiff.u16(at + 2) != TYPE_SHORT || tiff.u32(at + 4) != 1) return 1;
        const std::uint16_t value = tiff.u16(at + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}
