#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "enc/jpeg_colour.h"
#include "jpeg_blocks_support.h"

namespace {

using Pixel = std::array<std::uint8_t, 3>;

std::string pixel_text(const Pixel& p) {
    return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + ")";
}

// libjpeg-turbo's own pipeline from RGB scanlines at quality 100, where every step is 1: a block
// whose samples sum to a multiple of 8 keeps that sum exactly in its DC, sum / 8 levels.
Bytes libjpeg_from_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height, int luma_sampling) {
    jpeg_error_mgr err{};
    jpeg_compress_struct cinfo{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    cinfo.comp_info[0].h_samp_factor = luma_sampling;
    cinfo.comp_info[0].v_samp_factor = luma_sampling;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row[1] = {const_cast<std::uint8_t*>(&rgb[std::size_t{cinfo.next_scanline} * width * 3])};
        jpeg_write_scanlines(&cinfo, row, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes out(mem, mem + size);
    std::free(mem);
    jpeg_destroy_compress(&cinfo);
    return out;
}

// An RGB image of square tiles, `per_row` to a row, tile i filled by fill(i, x, y) for its pixel (x, y).
template <class Fill>
std::vector<std::uint8_t> tiled(std::size_t tiles, std::uint32_t side, std::uint32_t per_row, std::uint32_t& height,
                                const Fill& fill) {
    const std::uint32_t width = per_row * side;
    height = static_cast<std::uint32_t>((tiles + per_row - 1) / per_row) * side;
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3, 128);
    for (std::size_t i = 0; i < tiles; ++i) {
        for (std::uint32_t y = 0; y < side; ++y) {
            for (std::uint32_t x = 0; x < side; ++x) {
                const std::size_t row = i / per_row * side + y, column = i % per_row * side + x;
                const Pixel p = fill(i, x, y);
                std::copy(p.begin(), p.end(), &rgb[(row * width + column) * 3]);
            }
        }
    }
    return rgb;
}

std::vector<Pixel> random_pixels(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Pixel> pixels(count);
    for (Pixel& p : pixels) {
        const std::uint32_t bits = random();
        p = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16)};
    }
    return pixels;
}

// The pixels whose luma lies exactly halfway between two levels with the weights 0.299, 0.587 and
// 0.114 in 16-bit fixed point: a few hundred, too rare for random pixels to meet, and the only
// ones where the rounding of a luma tie shows.
std::vector<Pixel> luma_ties() {
    std::vector<Pixel> ties;
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b)
                if ((19595 * r + 38470 * g + 7471 * b) % 65536 == 32768)
                    ties.push_back({static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)});
    return ties;
}

// Y, Cb and Cr of the pixels by the code under test, level-shifted.
std::array<std::vector<float>, 3> converted(const std::vector<Pixel>& pixels) {
    std::vector<std::uint8_t> rgba;
    for (const Pixel& p : pixels) rgba.insert(rgba.end(), {p[0], p[1], p[2], 0});
    std::array<std::vector<float>, 3> out;
    for (std::vector<float>& plane : out) plane.resize(pixels.size());
    convert_to_ycbcr(rgba, out[0], out[1], out[2]);
    return out;
}

constexpr std::uint32_t TILES_PER_ROW = 64;

}  // namespace

// Each pixel fills one 8x8 block of a 4:4:4 stream of the library's, whose DC then holds its
// Y, Cb and Cr exactly: eight times the level-shifted value.
TEST(JpegColour, ConvertsPixelsAsLibjpegDoes) {
    std::vector<Pixel> pixels;
    for (int v = 0; v < 256; ++v) {
        const auto u = static_cast<std::uint8_t>(v);
        pixels.insert(pixels.end(),
                      {{u, 0, 0}, {0, u, 0}, {0, 0, u}, {u, u, u}, {u, 255, 255}, {255, u, 255}, {255, 255, u}});
    }
    for (const std::vector<Pixel>& more : {luma_ties(), random_pixels(4096, 11)})
        pixels.insert(pixels.end(), more.begin(), more.end());

    std::uint32_t height = 0;
    const std::vector<std::uint8_t> rgb =
        tiled(pixels.size(), 8, TILES_PER_ROW, height, [&](std::size_t i, std::uint32_t, std::uint32_t) { return pixels[i]; });
    const jpeg_support::ReadBlocks library =
        jpeg_support::read_blocks(libjpeg_from_rgb(rgb, TILES_PER_ROW * 8, height, 1));
    const std::array<std::vector<float>, 3> ours = converted(pixels);

    int mismatches = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            const JCOEF dc = library.coefficients[c][i * 64];
            ASSERT_EQ(dc % 8, 0) << "the library's block of " << pixel_text(pixels[i]) << " is not flat";
            if (ours[c][i] == dc / 8) continue;
            if (++mismatches <= 10)
                ADD_FAILURE() << "component " << c << " of " << pixel_text(pixels[i]) << ": " << ours[c][i]
                              << ", the library " << dc / 8;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Each 2x2 cell of pixels fills every even (or every odd) cell of a 16x16 MCU of a 4:2:0 stream of
// the library's, grey filling the others. Grey has no chroma, so the DC of the MCU's chroma block
// holds the cell's rounded mean exactly: four times the level-shifted value.
TEST(JpegColour, AveragesTwoByTwoAsLibjpegDoes) {
    const std::vector<Pixel> corners = random_pixels(4 * 2048, 12);  // cell k: top left, top right, bottom left, bottom right
    const std::size_t cells = corners.size() / 4;

    // MCU 2k holds cell k in its even chroma columns, MCU 2k + 1 in its odd ones.
    std::uint32_t height = 0;
    const auto mcu_pixel = [&](std::size_t i, std::uint32_t x, std::uint32_t y) {
        return (x / 2) % 2 == i % 2 ? corners[i / 2 * 4 + (y % 2) * 2 + x % 2] : Pixel{128, 128, 128};
    };
    const std::vector<std::uint8_t> rgb = tiled(2 * cells, 16, TILES_PER_ROW, height, mcu_pixel);
    const jpeg_support::ReadBlocks library =
        jpeg_support::read_blocks(libjpeg_from_rgb(rgb, TILES_PER_ROW * 16, height, 2));

    // Ours from two long rows that hold every cell twice: at an even output column, then an odd one.
    const std::array<std::vector<float>, 3> full = converted(corners);
    int mismatches = 0;
    for (int c = 1; c < 3; ++c) {
        const std::vector<float>& f = full[c];
        std::vector<float> upper, lower, means(2 * cells);
        for (std::size_t k = 0; k < cells; ++k) {
            upper.insert(upper.end(), {f[4 * k], f[4 * k + 1], f[4 * k], f[4 * k + 1]});
            lower.insert(lower.end(), {f[4 * k + 2], f[4 * k + 3], f[4 * k + 2], f[4 * k + 3]});
        }
        downsample_2x2(upper, lower, means);
        for (std::size_t i = 0; i < 2 * cells; ++i) {
            const JCOEF dc = library.coefficients[c][i * 64];
            ASSERT_EQ(dc % 4, 0) << "MCU " << i;
            if (means[i] == dc / 4) continue;
            if (++mismatches <= 10)
                ADD_FAILURE() << "component " << c << " of cell " << pixel_text(corners[i / 2 * 4])
                              << pixel_text(corners[i / 2 * 4 + 1]) << pixel_text(corners[i / 2 * 4 + 2])
                              << pixel_text(corners[i / 2 * 4 + 3]) << " at an " << (i % 2 ? "odd" : "even")
                              << " column: " << means[i] << ", the library " << dc / 4;
        }
    }
    EXPECT_EQ(mismatches, 0);
}
