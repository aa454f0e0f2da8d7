#include "enc/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "enc/jpeg_quantise.h"
#include "enc/jpeg_scans.h"
#include "enc/jpeg_tables.h"
#include "image/messages.h"

namespace {

// Chroma is subsampled 2x2 below this quality and kept whole from it.
constexpr int FULL_CHROMA_QUALITY = 90;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// A fatal library error abandons the encode: back to the setjmp in run_compressor.
[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void on_emit_message(j_common_ptr, int) {}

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

enum class Outcome { done, fatal };

// Every libjpeg call runs here, below the setjmp; nothing in this frame needs a destructor, so
// the jump out of a fatal error skips no cleanup (the caller owns every object). The quantiser
// makes no libjpeg call: its buffers are gone before the next one.
Outcome run_compressor(jpeg_compress_struct& cinfo, ErrorManager& err, VectorDestination& dest,
                       const Rgba8Image& image, int quality) {
    if (setjmp(err.jump) != 0) return Outcome::fatal;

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
    if (!quantise_image(image, cinfo, blocks)) return Outcome::fatal;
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

std::expected<Bytes, std::string> encode_jpeg(const Rgba8Image& image, std::uint8_t quality) {
    Bytes out;
    out.resize(std::size_t{image.width} * image.height / 4 + 65536);

    ErrorManager err{};
    jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error_exit;
    err.pub.emit_message = on_emit_message;

    VectorDestination dest{};
    dest.pub.init_destination = init_destination;
    dest.pub.empty_output_buffer = empty_output_buffer;
    dest.pub.term_destination = term_destination;
    dest.out = &out;

    jpeg_compress_struct cinfo{};
    cinfo.err = &err.pub;
    const CompressorGuard guard{&cinfo};

    switch (run_compressor(cinfo, err, dest, image, quality)) {
        case Outcome::done:
            return out;
        case Outcome::fatal:
            break;
    }
    return std::unexpected(std::string(MSG_PROCESSING_FAILED));
}

namespace {

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

constexpr std::uint16_t TIFF_SHORT = 3;
constexpr std::uint16_t TIFF_LONG = 4;
constexpr std::uint16_t TIFF_RATIONAL = 5;

// A SHORT with count 1 sits in the low two bytes of the value field, which is what a
// little-endian u32 of the same value gives.
void put_entry(Bytes& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    put_u16(out, tag);
    put_u16(out, type);
    put_u32(out, count);
    put_u32(out, value);
}

}  // namespace

Bytes wrap_jpeg_in_tiff(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height) {
    const auto length = static_cast<std::uint32_t>(jpeg.size());
    Bytes out;
    out.reserve(jpeg.size() + 256);
    out.insert(out.end(), {0x49, 0x49});
    put_u16(out, 42);
    put_u32(out, 0);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    if (out.size() % 2 != 0) out.push_back(0);

    const auto dir = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(dir >> (8 * i));

    put_u16(out, 14);
    put_entry(out, 256, TIFF_LONG, 1, width);            // ImageWidth
    put_entry(out, 257, TIFF_LONG, 1, height);           // ImageLength
    put_entry(out, 258, TIFF_SHORT, 3, dir + 174);       // BitsPerSample
    put_entry(out, 259, TIFF_SHORT, 1, 7);               // Compression: JPEG
    put_entry(out, 262, TIFF_SHORT, 1, 6);               // PhotometricInterpretation: YCbCr
    put_entry(out, 273, TIFF_LONG, 1, 8);                // StripOffsets
    put_entry(out, 277, TIFF_SHORT, 1, 3);               // SamplesPerPixel
    put_entry(out, 278, TIFF_LONG, 1, height);           // RowsPerStrip
    put_entry(out, 279, TIFF_LONG, 1, length);           // StripByteCounts
    put_entry(out, 282, TIFF_RATIONAL, 1, dir + 182);    // XResolution
    put_entry(out, 283, TIFF_RATIONAL, 1, dir + 190);    // YResolution
    put_entry(out, 296, TIFF_SHORT, 1, 2);               // ResolutionUnit: inch
    put_entry(out, 513, TIFF_LONG, 1, 8);                // JPEGInterchangeFormat
    put_entry(out, 514, TIFF_LONG, 1, length);           // JPEGInterchangeFormatLength
    put_u32(out, 0);                                     // no further directory
    for (std::uint16_t v : {8, 8, 8, 0}) put_u16(out, v);  // BitsPerSample values
    for (int i = 0; i < 2; ++i) {                        // XResolution, YResolution: 72/1
        put_u32(out, 72);
        put_u32(out, 1);
    }
    return out;
}
