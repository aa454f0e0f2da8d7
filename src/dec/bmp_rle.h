// The pixel data of run-length coded BMP files (BI_RLE8 and BI_RLE4), read from the stream.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "core/error.h"
#include "core/image.h"

/// RGBA colours of a BMP palette, by index; indices past the stored entries are opaque black.
using BmpPalette = std::array<std::array<std::uint8_t, 4>, 256>;

/// What the runs need of the headers of a run-length coded BMP.
struct BmpRleLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;  ///< rows stored top first (a negative height)
    unsigned bits = 8;      ///< 8 for BI_RLE8, 4 for BI_RLE4
    BmpPalette palette{};
};

/// Reads the runs from the stream's position on without painting them; fails as `paint_bmp_rle`
/// would, so a file that passes paints whole.
Result<void> check_bmp_rle(std::FILE* data, const BmpRleLayout& layout);

/// Reads the runs from the stream's position on and paints them onto `image` (of the layout's
/// size, transparent black where no run reaches); fails for a run that writes past its row or past
/// the image, and for data that ends before the end-of-bitmap mark while rows are still to come.
Result<void> paint_bmp_rle(std::FILE* data, const BmpRleLayout& layout, Rgba8Image& image);
