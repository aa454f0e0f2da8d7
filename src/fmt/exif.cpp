#include "fmt/exif.h"

#include "fmt/bytes.h"

namespace {

constexpr std::string_view EXIF_PREFIX{"Exif\0\0", 6};
constexpr std::uint16_t ORIENTATION_TAG = 274;
// The integer types an orientation is found stored as.
constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::uint16_t TYPE_LONG = 4;
constexpr std::uint16_t TYPE_SSHORT = 8;
constexpr std::uint16_t TYPE_SLONG = 9;
constexpr std::size_t TIFF_HEADER_SIZE = 8;
constexpr std::size_t IFD_ENTRY_SIZE = 12;
constexpr std::size_t ENTRY_VALUE = 8;  // offset of the value field inside an entry

std::span<const std::uint8_t> without_prefix(std::span<const std::uint8_t> exif) {
    return starts_with_bytes(exif, EXIF_PREFIX) ? exif.subspan(EXIF_PREFIX.size()) : exif;
}

// The TIFF header's byte order; nothing when the block does not start with a TIFF header.
std::optional<ByteReader> tiff_reader(std::span<const std::uint8_t> tiff) {
    if (tiff.size() < TIFF_HEADER_SIZE) return std::nullopt;
    ByteReader reader{tiff};
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        reader.little_endian = true;
    } else if (tiff[0] == 'M' && tiff[1] == 'M') {
        reader.little_endian = false;
    } else {
        return std::nullopt;
    }
    if (reader.u16(2) != 42) return std::nullopt;
    return reader;
}

// Where the orientation value sits and how wide it is.
struct OrientationField {
    std::size_t at = 0;
    std::size_t width = 2;  // 2 for SHORT and SSHORT, 4 for LONG and SLONG
};

// The first IFD0 entry with the orientation tag, if it is one integer (of any of the four integer
// types): where its value sits. Nothing when there is none or the directory runs past the block.
std::optional<OrientationField> orientation_field(const ByteReader& tiff) {
    const std::uint64_t ifd = tiff.u32(4);
    if (!tiff.fits(ifd, 2)) return std::nullopt;
    const std::uint32_t count = tiff.u16(static_cast<std::size_t>(ifd));
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t entry = ifd + 2 + std::uint64_t{i} * IFD_ENTRY_SIZE;
        if (!tiff.fits(entry, IFD_ENTRY_SIZE)) return std::nullopt;
        const auto at = static_cast<std::size_t>(entry);
        if (tiff.u16(at) != ORIENTATION_TAG) continue;
        if (tiff.u32(at + 4) != 1) return std::nullopt;
        const std::uint32_t type = tiff.u16(at + 2);
        if (type == TYPE_SHORT || type == TYPE_SSHORT) return OrientationField{at + ENTRY_VALUE, 2};
        if (type == TYPE_LONG || type == TYPE_SLONG) return OrientationField{at + ENTRY_VALUE, 4};
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

int exif_orientation(std::span<const std::uint8_t> exif) {
    const auto tiff = tiff_reader(without_prefix(exif));
    if (!tiff) return 1;
    const auto field = orientation_field(*tiff);
    if (!field) return 1;
    // Read unsigned: a negative signed value lands far outside 1..8 either way.
    const std::uint32_t value = field->width == 2 ? tiff->u16(field->at) : tiff->u32(field->at);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
}

void reset_exif_orientation(std::span<std::uint8_t> exif) {
    const std::span<std::uint8_t> block = starts_with_bytes(exif, EXIF_PREFIX) ? exif.subspan(EXIF_PREFIX.size()) : exif;
    const auto tiff = tiff_reader(block);
    if (!tiff) return;
    const auto field = orientation_field(*tiff);
    if (!field) return;
    std::uint8_t* value = &block[field->at];
    if (field->width == 2)
        tiff->little_endian ? store_le<2>(value, 1) : store_be<2>(value, 1);
    else
        tiff->little_endian ? store_le<4>(value, 1) : store_be<4>(value, 1);
}

std::optional<Bytes> exif_payload(std::span<const std::uint8_t> data) {
    data = without_prefix(data);
    if (!tiff_reader(data)) return std::nullopt;
    return Bytes(data.begin(), data.end());
}
