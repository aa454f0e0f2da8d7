#include "enc/jpeg.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "fmt/libjpeg_glue.h"

namespace {

// Rows converted from RGBA to RGB and handed to the compressor per call.
constexpr std::uint32_t STRIP_ROWS = 16;

// Chroma is subsampled 2x2 below this quality and kept whole from it.
constexpr int FULL_CHROMA_QUALITY = 90;

// Collects the stream straight into the result vector, doubling it when full.
struct VectorDestination {
    jpeg_destination_mgr pub;
    Bytes* out;
};

bool grow(VectorDestination& dest, std::size_t used) {
    try {
        dest.out->resize(std::max<std::size_t>(dest.out->size() * 2, 4096));
    } catch (const std::bad_alloc&) {
        return false;
    }
    dest.pub.next_output_byte = dest.out->data() + used;
    dest.pub.free_in_buffer = dest.out->size() - used;
    return true;
}

void init_destination(j_compress_ptr cinfo) {
    auto& dest = *reinterpret_cast<VectorDestination*>(cinfo->dest);
    dest.pub.next_output_byte = dest.out->data();
    dest.pub.free_in_buffer = dest.out->size();
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto& dest = *reinterpret_cast<VectorDestination*>(cinfo->dest);
    // The buffer is full whatever free_in_buffer says when this is called.
    if (!grow(dest, dest.out->size())) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    auto& dest = *reinterpret_cast<VectorDestination*>(cinfo->dest);
    dest.out->resize(dest.out->size() - dest.pub.free_in_buffer);
}

// Destroys the compressor on every exit; safe on a record the library never set up.
struct CompressorGuard {
    jpeg_compress_struct* cinfo;
    ~CompressorGuard() { jpeg_destroy_compress(cinfo); }
};

enum class Outcome { done, fatal, rows_refused };

// Every libjpeg call runs here, guarded; nothing in this frame needs a destructor, so the jump
// out of a fatal error skips no cleanup (the caller owns every object).
Outcome compress(jpeg_compress_struct& cinfo, VectorDestination& dest, const Rgba8Image& image, int quality,
                 std::uint8_t* strip) {
    jpeg_create_compress(&cinfo);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    jpeg_set_quality(&cinfo, quality, FALSE);
    jpeg_simple_progression(&cinfo);
    cinfo.optimize_coding = TRUE;
    if (cinfo.num_components >= 3) {
        const int luma = quality < FULL_CHROMA_QUALITY ? 2 : 1;
        cinfo.comp_info[0].h_samp_factor = luma;
        cinfo.comp_info[0].v_samp_factor = luma;
        for (int c = 1; c < cinfo.num_components; ++c) {
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
        }
    }
    cinfo.dest = &dest.pub;
    jpeg_start_compress(&cinfo, TRUE);

    const std::size_t width = image.width;
    const std::size_t rgba_row = width * 4;
    const std::size_t rgb_row = width * 3;
    JSAMPROW rows[STRIP_ROWS];
    for (std::uint32_t y = 0; y < image.height; y += STRIP_ROWS) {
        const std::uint32_t count = std::min(STRIP_ROWS, image.height - y);
        for (std::uint32_t r = 0; r < count; ++r) {
            const std::uint8_t* src = image.pixels.data() + (std::size_t{y} + r) * rgba_row;
            std::uint8_t* dst = strip + r * rgb_row;
            for (std::size_t x = 0; x < width; ++x, src += 4, dst += 3) {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            }
            rows[r] = strip + r * rgb_row;
        }
        if (jpeg_write_scanlines(&cinfo, rows, count) != count) return Outcome::rows_refused;
    }
    jpeg_finish_compress(&cinfo);
    return Outcome::done;
}

}  // namespace

Result<Bytes> encode_jpeg(const Rgba8Image& image, std::uint8_t quality) {
    // RGB rows go to the compressor a strip at a time, so no whole-image RGB copy is made.
    std::vector<std::uint8_t> strip(std::size_t{image.width} * 3 * std::min(STRIP_ROWS, image.height));

    Bytes out;
    out.resize(std::size_t{image.width} * image.height / 4 + 65536);

    JpegErrors errors{};

    VectorDestination dest{};
    dest.pub.init_destination = init_destination;
    dest.pub.empty_output_buffer = empty_output_buffer;
    dest.pub.term_destination = term_destination;
    dest.out = &out;

    jpeg_compress_struct cinfo{};
    cinfo.err = init_jpeg_errors(errors);
    const CompressorGuard guard{&cinfo};

    Outcome outcome = Outcome::fatal;
    if (!run_jpeg_guarded(errors, [&] { outcome = compress(cinfo, dest, image, quality, strip.data()); }))
        return fail(ErrorKind::Failed);
    switch (outcome) {
        case Outcome::done: return out;
        case Outcome::rows_refused: return fail_library("the JPEG compressor did not accept every scanline");
        case Outcome::fatal: break;
    }
    return fail(ErrorKind::Failed);
}
