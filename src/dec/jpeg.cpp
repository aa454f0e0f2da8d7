#include "dec/jpeg.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include <jpeglib.h>
#include <jerror.h>

#include "fmt/exif.h"
#include "fmt/libjpeg_glue.h"

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::Jpeg);
constexpr JDIMENSION ROWS_PER_CALL = 16;

constexpr std::uint64_t ALL_COEFFICIENTS = ~std::uint64_t{0};

// Bits first..last (0..63) of a coefficient mask.
std::uint64_t coefficient_bits(int first, int last) {
    if (first < 0 || last > DCTSIZE2 - 1 || first > last) return 0;
    const std::uint64_t upto = last == DCTSIZE2 - 1 ? ALL_COEFFICIENTS : (std::uint64_t{1} << (last + 1)) - 1;
    return upto & ~((std::uint64_t{1} << first) - 1);
}

// One decompressor with its error manager, destroyed on every exit path.
//
// A file that ends early makes libjpeg warn, insert an end-of-image marker and fill whatever data
// it still wanted with grey. While the header is read that warning is a failure. Once the image
// data is read it is only noted: a file missing no more than its end marker is whole (the last
// bits are read ahead of the last block). It is damaged when libjpeg still wanted data after the
// end (any further warning: the scan data ran dry, a restart marker is missing), or when the scans
// read so far left a coefficient of some component short of its full precision: a progressive
// file cut between its scans decodes every row, but from part of its data.
struct JpegSession {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    bool reading_data = false;  ///< past the header
    bool ended = false;         ///< the file ended while the image data was read
    /// Per component, bit k: coefficient k arrived at full precision in some scan.
    std::array<std::uint64_t, MAX_COMPONENTS> delivered{};

    JpegSession() {
        cinfo.err = init_jpeg_errors(errors);
        cinfo.client_data = this;
        errors.on_warning = note_warning;
        progress.progress_monitor = note_scan;
    }
    ~JpegSession() { jpeg_destroy_decompress(&cinfo); }
    JpegSession(const JpegSession&) = delete;
    JpegSession& operator=(const JpegSession&) = delete;

    static JpegSession& of(j_common_ptr cinfo) { return *static_cast<JpegSession*>(cinfo->client_data); }

    static void note_warning(j_common_ptr cinfo) {
        JpegSession& session = of(cinfo);
        const bool end_of_file = cinfo->err->msg_code == JWRN_JPEG_EOF;
        if (end_of_file && session.reading_data && !session.ended) {
            session.ended = true;
            return;
        }
        // Other warnings before the end (stray bytes before a marker, say) are harmless.
        if (end_of_file || session.ended) {
            cinfo->err->msg_code = JWRN_JPEG_EOF;
            (*cinfo->err->error_exit)(cinfo);
        }
    }

    // Called by libjpeg while it reads the scans: the current scan's parameters are in place.
    static void note_scan(j_common_ptr common) {
        JpegSession& session = of(common);
        const jpeg_decompress_struct& cinfo = session.cinfo;
        // A sequential scan carries its components whole, whatever its spectral fields say.
        const std::uint64_t bits = !cinfo.progressive_mode ? ALL_COEFFICIENTS
                                   : cinfo.Al == 0         ? coefficient_bits(cinfo.Ss, cinfo.Se)
                                                           : 0;
        for (int i = 0; i < cinfo.comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
            const jpeg_component_info* component = cinfo.cur_comp_info[i];
            if (component != nullptr && component->component_index >= 0 && component->component_index < MAX_COMPONENTS)
                session.delivered[static_cast<std::size_t>(component->component_index)] |= bits;
        }
    }

    // After the last row: whether a file that ended early still held all of its image data. In
    // arithmetic-coded data the end of the data is no error, so a missing tail cannot be told.
    bool whole() const {
        if (!ended) return true;
        if (cinfo.arith_code) return false;
        for (int c = 0; c < cinfo.num_components && c < MAX_COMPONENTS; ++c)
            if (delivered[static_cast<std::size_t>(c)] != ALL_COEFFICIENTS) return false;
        return true;
    }

    std::unexpected<Error> premature_end() {
        errors.pub.msg_code = JWRN_JPEG_EOF;
        (*errors.pub.format_message)(reinterpret_cast<j_common_ptr>(&cinfo), errors.message);
        return decoder_error(LABEL, errors.message);
    }

    std::unexpected<Error> error() {
        if (errors.pub.msg_code == JERR_OUT_OF_MEMORY) return fail(ErrorKind::OutOfMemory);
        // What goes wrong after the end of the file (a table read from the made-up marker) is the cut.
        if (ended) return premature_end();
        // A file that does not start with SOI is named by its first two bytes.
        if (errors.pub.msg_code == JERR_NO_SOI) {
            char cause[64];
            std::snprintf(cause, sizeof cause, "Error parsing image. Illegal start bytes:%02X%02X",
                          static_cast<unsigned>(errors.pub.msg_parm.i[0]) & 0xFF,
                          static_cast<unsigned>(errors.pub.msg_parm.i[1]) & 0xFF);
            return decoder_error(LABEL, cause);
        }
        return decoder_error(LABEL, errors.message);
    }
};

bool read_markers(JpegSession& session, std::FILE* file) {
    return run_jpeg_guarded(session.errors, [&] {
        jpeg_create_decompress(&session.cinfo);
        jpeg_stdio_src(&session.cinfo, file);
        jpeg_save_markers(&session.cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_read_header(&session.cinfo, TRUE);
    });
}

// The orientation of the first APP1 segment that holds EXIF.
int orientation_of(const jpeg_decompress_struct& cinfo) {
    static constexpr char EXIF_PREFIX[] = "Exif\0";  // with the terminator: "Exif\0\0"
    for (auto* marker = cinfo.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1 || marker->data_length < sizeof EXIF_PREFIX) continue;
        if (std::memcmp(marker->data, EXIF_PREFIX, sizeof EXIF_PREFIX) != 0) continue;
        return exif_orientation(std::span<const std::uint8_t>(marker->data, marker->data_length));
    }
    return 1;
}

Result<DecoderHeader> header_of(JpegSession& session, std::FILE* file) {
    if (!read_markers(session, file)) return session.error();
    DecoderHeader header;
    header.width = session.cinfo.image_width;
    header.height = session.cinfo.image_height;
    header.has_alpha = false;
    header.orientation = orientation_of(session.cinfo);
    if (auto sized = check_decoder_size(header.width, header.height); !sized) return std::unexpected(sized.error());
    return header;
}

void read_scanlines(jpeg_decompress_struct& cinfo, std::uint8_t* pixels) {
    const std::size_t stride = std::size_t{cinfo.output_width} * 4;
    JSAMPROW rows[ROWS_PER_CALL];
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION count = std::min(ROWS_PER_CALL, cinfo.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = pixels + (first + i) * stride;
        jpeg_read_scanlines(&cinfo, rows, count);
    }
}

// a * b / 255, rounded.
inline std::uint8_t scale(unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); }

// CMYK samples to RGBA in place. Adobe files store the inks inverted (255 = no ink).
void cmyk_to_rgba(std::span<std::uint8_t> pixels, bool adobe_inverted) {
    for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
        unsigned c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
        if (!adobe_inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        pixels[i] = scale(c, k);
        pixels[i + 1] = scale(m, k);
        pixels[i + 2] = scale(y, k);
        pixels[i + 3] = 255;
    }
}

}  // namespace

Result<DecoderHeader> jpeg_read_header(std::FILE* file) {
    JpegSession session;
    return header_of(session, file);
}

Result<DecodedImage> jpeg_decode(std::FILE* file) {
    JpegSession session;
    auto header = header_of(session, file);
    if (!header) return std::unexpected(header.error());

    auto& cinfo = session.cinfo;
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    if (!run_jpeg_guarded(session.errors, [&] { jpeg_calc_output_dimensions(&cinfo); })) return session.error();
    if (cinfo.output_width != header->width || cinfo.output_height != header->height ||
        cinfo.output_components != 4)
        return decoder_error(LABEL, "unexpected output layout");

    auto image = allocate_decoded_image(header->width, header->height);
    if (!image) return std::unexpected(image.error());
    std::uint8_t* pixels = image->pixels.data();
    session.reading_data = true;
    cinfo.progress = &session.progress;
    const bool decoded = run_jpeg_guarded(session.errors, [&] {
        jpeg_start_decompress(&cinfo);
        read_scanlines(cinfo, pixels);
    });
    if (!decoded) return session.error();
    if (!session.whole()) return session.premature_end();
    if (cmyk) cmyk_to_rgba(image->pixels, cinfo.saw_Adobe_marker);
    return DecodedImage{*header, std::move(*image)};
}
