#include "dec/tiff.h"

#include <bit>
#include <cstring>
#include <memory>

#include <tiffio.h>

#include "core/limits.h"
#include "dsp/alpha.h"
#include "fmt/libtiff_glue.h"

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::Tiff);

tmsize_t read_proc(thandle_t handle, void* data, tmsize_t size) {
    if (size <= 0) return 0;
    return static_cast<tmsize_t>(static_cast<ReaderStream*>(handle)->read(data, static_cast<std::size_t>(size)));
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    std::FILE* file = static_cast<ReaderStream*>(handle)->file;
    // A relative seek backwards arrives as a wrapped unsigned offset.
    if (::fseeko(file, static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(::ftello(file));
}

int close_proc(thandle_t) { return 0; }  // the reader owns the file

toff_t size_proc(thandle_t handle) { return static_cast<ReaderStream*>(handle)->size(); }

int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// An open first directory with what the decode needs besides the header.
struct OpenedTiff {
    std::unique_ptr<ReaderStream> source;  ///< declared first: libtiff holds pointers to these two
    std::unique_ptr<TiffErrors> errors;
    TiffPtr tif;
    DecoderHeader header;
    bool premultiplied = false;  ///< the RGBA raster comes premultiplied

    std::unexpected<Error> error() const {
        std::string cause = errors->first.empty() ? "cannot read the image" : errors->first;
        if (source->hit_end) cause = "truncated file (" + cause + ")";
        return decoder_error(LABEL, cause);
    }
};

// Alpha from the extra samples or the sample count, and whether libtiff's RGBA reader hands it
// over premultiplied: associated alpha is stored so; unassociated alpha is multiplied in by the
// reader for RGB (grey with alpha comes through as stored).
void read_alpha(TIFF* tif, DecoderHeader& header, bool& premultiplied) {
    std::uint16_t samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool rgb = photometric == PHOTOMETRIC_RGB;
    const std::uint16_t first_extra = extra_count > 0 && extra != nullptr ? extra[0] : EXTRASAMPLE_UNSPECIFIED;
    bool alpha = false;
    for (std::uint16_t i = 0; extra != nullptr && i < extra_count; ++i)
        alpha = alpha || extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA;
    header.has_alpha = alpha || (grey && samples == 2) || (rgb && samples == 4);
    premultiplied = first_extra == EXTRASAMPLE_ASSOCALPHA || (first_extra == EXTRASAMPLE_UNASSALPHA && rgb);
}

Result<OpenedTiff> open_tiff(std::FILE* file) {
    OpenedTiff opened{std::make_unique<ReaderStream>(ReaderStream{file}), std::make_unique<TiffErrors>(), nullptr, {},
                      false};
    const TiffOpenOptionsPtr options = tiff_open_options(*opened.errors, DECODE_ALLOCATION_CAP);
    if (!options) return fail(ErrorKind::OutOfMemory);
    // "m": no memory mapping; every read goes through the stream.
    opened.tif.reset(TIFFClientOpenExt("input", "rm", opened.source.get(), read_proc, write_proc, seek_proc,
                                       close_proc, size_proc, map_proc, unmap_proc, options.get()));
    if (!opened.tif) return opened.error();
    TIFF* tif = opened.tif.get();

    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    opened.header.width = width;
    opened.header.height = height;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    opened.header.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    read_alpha(tif, opened.header, opened.premultiplied);
    if (auto sized = check_decoder_size(width, height); !sized) return std::unexpected(sized.error());
    return opened;
}

// The raster holds uint32 words with R in the low byte: on a little-endian machine these are
// already R, G, B, A bytes.
void raster_to_rgba(Rgba8Image& image) {
    if constexpr (std::endian::native != std::endian::little) {
        std::uint8_t* p = image.pixels.data();
        for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
            std::uint32_t abgr;
            std::memcpy(&abgr, p + i, 4);
            p[i] = static_cast<std::uint8_t>(TIFFGetR(abgr));
            p[i + 1] = static_cast<std::uint8_t>(TIFFGetG(abgr));
            p[i + 2] = static_cast<std::uint8_t>(TIFFGetB(abgr));
            p[i + 3] = static_cast<std::uint8_t>(TIFFGetA(abgr));
        }
    }
}

}  // namespace

Result<DecoderHeader> tiff_read_header(std::FILE* file) {
    auto opened = open_tiff(file);
    if (!opened) return std::unexpected(opened.error());
    return opened->header;
}

Result<DecodedImage> tiff_decode(std::FILE* file) {
    auto opened = open_tiff(file);
    if (!opened) return std::unexpected(opened.error());
    auto image = allocate_decoded_image(opened->header.width, opened->header.height);
    if (!image) return std::unexpected(image.error());
    // Asking for the file's own orientation keeps the rows and columns as stored (libtiff would
    // otherwise do the mirroring of some orientations itself); the caller turns the image upright.
    // The decoded buffer is the raster: 4 bytes a pixel. A damaged strip stops the read.
    opened->errors->first.clear();
    auto* raster = reinterpret_cast<std::uint32_t*>(image->pixels.data());
    if (!TIFFReadRGBAImageOriented(opened->tif.get(), image->width, image->height, raster,
                                   opened->header.orientation, 1))
        return opened->error();
    raster_to_rgba(*image);
    if (opened->premultiplied) unpremultiply_rgba(*image);
    return DecodedImage{opened->header, std::move(*image)};
}
