// Run-length coded BMP files (BI_RLE8 and BI_RLE4), which the general BMP decoder cannot read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.h"
#include "core/image.h"

/// What the headers of a run-length coded BMP say.
struct BmpRleLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;     ///< rows stored top first (a negative height)
    unsigned bits = 8;         ///< 8 for BI_RLE8, 4 for BI_RLE4
    std::array<std::array<std::uint8_t, 4>, 256> palette{};  ///< RGBA; indices past the stored palette are opaque black
    std::uint64_t data_offset = 0;
};

/// The bytes of the headers that tell whether a BMP is run-length coded.
inline constexpr std::size_t BMP_RLE_PROBE_BYTES = 34;

/// Nothing when the file (from its first BMP_RLE_PROBE_BYTES bytes on) is not a run-length coded
/// BMP; else its layout, read from `head`, which must then hold the headers and the palette (the
/// whole file will do). Fails when those headers are damaged or cut short.
Result<std::optional<BmpRleLayout>> read_bmp_rle_layout(std::span<const std::uint8_t> head);

/// True when the first bytes say the file is run-length coded.
bool is_bmp_rle(std::span<const std::uint8_t> head);

/// Paints the runs of the whole file onto `image` (of the layout's size, transparent black where no
/// run reaches); fails for a run that writes past its row or past the image, and for data that
/// ends before the end-of-bitmap mark while rows are still to come.
Result<void> decode_bmp_rle(std::span<const std::uint8_t> file, const BmpRleLayout& layout, Rgba8Image& image);
