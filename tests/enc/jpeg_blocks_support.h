// Shared by the JPEG encoder's component tests: an image quantised into a compressor's block
// arrays, streams written from those blocks with a given scan script, and blocks read back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <jpeglib.h>

#include "core/image.h"
#include "enc/jpeg_quantise.h"
#include "enc/jpeg_scans.h"
#include "enc/jpeg_tables.h"

namespace jpeg_support {

// A compressor set up as the encoder sets it up: tuned tables, 4:2:0 below quality 90.
struct QuantisedImage {
    jpeg_error_mgr err{};
    jpeg_compress_struct cinfo{};
    BlockImage blocks;
    int quality = 0;

    QuantisedImage(const Rgba8Image& image, int q) : quality(q) {
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        set_up(cinfo, image.width, image.height, q);
        blocks = request_block_arrays(cinfo);
        if (!quantise_image(image, cinfo, blocks)) std::abort();
    }
    ~QuantisedImage() { jpeg_destroy_compress(&cinfo); }
    QuantisedImage(const QuantisedImage&) = delete;
    QuantisedImage& operator=(const QuantisedImage&) = delete;

    static void set_up(jpeg_compress_struct& c, std::uint32_t width, std::uint32_t height, int q) {
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        c.image_width = width;
        c.image_height = height;
        install_tuned_quant_tables(c, q);
        c.optimize_coding = TRUE;
        const int luma = q < 90 ? 2 : 1;
        c.comp_info[0].h_samp_factor = luma;
        c.comp_info[0].v_samp_factor = luma;
    }

    // The stream of these blocks with the script (nullptr: the library's simple progression).
    Bytes write(const ScanScript* script) const {
        jpeg_error_mgr e{};
        jpeg_compress_struct w{};
        w.err = jpeg_std_error(&e);
        jpeg_create_compress(&w);
        set_up(w, cinfo.image_width, cinfo.image_height, quality);
        if (script != nullptr) {
            w.scan_info = script->scans.data();
            w.num_scans = script->count;
        } else {
            jpeg_simple_progression(&w);
        }
        unsigned char* mem = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&w, &mem, &size);
        jvirt_barray_ptr arrays[MAX_COMPONENTS] = {};
        for (int c = 0; c < blocks.count; ++c) arrays[c] = blocks.components[c].array;
        jpeg_write_coefficients(&w, arrays);
        jpeg_finish_compress(&w);
        Bytes out(mem, mem + size);
        std::free(mem);
        jpeg_destroy_compress(&w);
        return out;
    }
};

// Every block of every component of a stream, in natural order, and each component's size in blocks.
struct ReadBlocks {
    std::vector<std::vector<JCOEF>> coefficients;
    std::vector<std::pair<JDIMENSION, JDIMENSION>> sizes;
};

inline ReadBlocks read_blocks(const Bytes& jpeg) {
    ReadBlocks out;
    jpeg_error_mgr e{};
    jpeg_decompress_struct d{};
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    for (int c = 0; c < d.num_components; ++c) {
        const jpeg_component_info& info = d.comp_info[c];
        out.sizes.emplace_back(info.width_in_blocks, info.height_in_blocks);
        std::vector<JCOEF>& dst = out.coefficients.emplace_back();
        for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
            JBLOCKARRAY rows = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[c], row, 1, FALSE);
            for (JDIMENSION bx = 0; bx < info.width_in_blocks; ++bx) dst.insert(dst.end(), rows[0][bx], rows[0][bx] + DCTSIZE2);
        }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// The blocks of the image's quantised components, in the same form.
inline ReadBlocks blocks_of(const BlockImage& blocks) {
    ReadBlocks out;
    for (int c = 0; c < blocks.count; ++c) {
        const ComponentBlocks& comp = blocks.components[c];
        out.sizes.emplace_back(comp.width, comp.height);
        std::vector<JCOEF>& dst = out.coefficients.emplace_back();
        for (JDIMENSION row = 0; row < comp.height; ++row)
            for (JDIMENSION bx = 0; bx < comp.width; ++bx) dst.insert(dst.end(), comp.rows[row][bx], comp.rows[row][bx] + DCTSIZE2);
    }
    return out;
}

// Test pictures: a smooth gradient, pixel noise, a flat colour, and sharp-edged shapes on white
// (text-like detail with clipped highlights).
enum class Picture { gradient, noise, flat, shapes_on_white };

inline Rgba8Image picture(Picture kind, std::uint32_t w, std::uint32_t h) {
    Rgba8Image image{w, h, Bytes(std::size_t{w} * h * 4, 255)};
    std::mt19937 rng(5);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t{y} * w + x) * 4];
            switch (kind) {
                case Picture::gradient:
                    p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, w - 1));
                    p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1));
                    p[2] = static_cast<std::uint8_t>((x + y) % 256);
                    break;
                case Picture::noise:
                    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(rng());
                    break;
                case Picture::flat:
                    p[0] = 70, p[1] = 130, p[2] = 180;
                    break;
                case Picture::shapes_on_white:
                    if ((x / 3 + y / 5) % 7 == 0 || (x > w / 3 && x < w / 2 && y % 9 < 4)) p[0] = p[1] = p[2] = 20;
                    break;
            }
        }
    }
    return image;
}

}  // namespace jpeg_support
