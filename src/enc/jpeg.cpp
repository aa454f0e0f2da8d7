#include "enc/jpeg.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "enc/jpeg_quantise.h"
#include "enc/jpeg_scans.h"
#include "enc/jpeg_tables.h"
#include "fmt/libjpeg_glue.h"

namespace {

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

enum class Outcome { done, fatal, quantiser_failed };

// Every libjpeg call runs here, guarded; nothing in this frame needs a destructor, so the jump
// out of a fatal error skips no cleanup (the caller owns every object). The quantiser makes no
// libjpeg call: its buffers are gone before the next one, and its failure comes back in `failure`.
Outcome compress(jpeg_compress_struct& cinfo, VectorDestination& dest, const Rgba8Image& image, int quality,
                 unsigned threads, Error& failure) {
    jpeg_create_compress(&cinfo);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    install_tuned_quant_tables(cinfo, quality);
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
    BlockImage blocks = request_block_arrays(cinfo);
    if (auto quantised = quantise_image(image, cinfo, blocks, threads); !quantised) {
        failure = std::move(quantised.error());
        return Outcome::quantiser_failed;
    }
    const ScanScript script = choose_scan_script(blocks);
    cinfo.scan_info = script.scans.data();
    cinfo.num_scans = script.count;
    jvirt_barray_ptr arrays[MAX_COMPONENTS] = {};
    for (int c = 0; c < blocks.count; ++c) arrays[c] = blocks.components[c].array;
    jpeg_write_coefficients(&cinfo, arrays);
    jpeg_finish_compress(&cinfo);
    return Outcome::done;
}

}  // namespace

Result<Bytes> encode_jpeg(const Rgba8Image& image, std::uint8_t quality, unsigned threads) {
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
    Error failure{};
    if (!run_jpeg_guarded(errors, [&] { outcome = compress(cinfo, dest, image, quality, threads, failure); }))
        return fail(ErrorKind::Failed);
    switch (outcome) {
        case Outcome::done: return out;
        case Outcome::quantiser_failed: return std::unexpected(std::move(failure));
        case Outcome::fatal: break;
    }
    return fail(ErrorKind::Failed);
}
