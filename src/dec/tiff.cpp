#include "dec/tiff.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <tiffio.h>

#include "image/messages.h"
#include "util/owned.h"

namespace {

constexpr std::string_view LABEL = "Tiff";

// The stream libtiff reads through, the last error it reported and whether a read ran short
// at the end of the file.
struct TiffSource {
    std::FILE* file;
    std::string error;
    bool hit_end = false;
};

tmsize_t read_proc(thandle_t handle, void* data, tmsize_t size) {
    auto* source = static_cast<TiffSource*>(handle);
    if (size <= 0) return 0;
    const std::size_t got = std::fread(data, 1, static_cast<std::size_t>(size), source->file);
    if (got < static_cast<std::size_t>(size) && std::feof(source->file)) source->hit_end = true;
    return static_cast<tmsize_t>(got);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<TiffSource*>(handle);
    // A relative seek backwards arrives as a wrapped unsigned offset.
    if (::fseeko(source->file, static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(::ftello(source->file));
}

int close_proc(thandle_t) { return 0; }  // the reader owns the file

toff_t size_proc(thandle_t handle) {
    struct stat meta {};
    if (::fstat(::fileno(static_cast<TiffSource*>(handle)->file), &meta) != 0) return 0;
    return static_cast<toff_t>(meta.st_size);
}

int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Keeps libtiff's error text for the failure message; says nothing on stderr.
int keep_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<TiffSource*>(user)->error = text;
    return 1;
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

using TiffPtr = Owned<TIFF, TIFFClose>;

// An open first directory with what the decode needs besides the header.
struct OpenedTiff {
    std::unique_ptr<TiffSource> source;  ///< declared first: libtiff holds a pointer to it
    TiffPtr tif;
    DecoderHeader header;
    bool premultiplied = false;  ///< the RGBA raster comes premultiplied

    std::string error() const {
        std::string cause = source->error.empty() ? "cannot read the image" : source->error;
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

std::expected<OpenedTiff, std::string> open_tiff(std::FILE* file) {
    OpenedTiff opened{std::make_unique<TiffSource>(TiffSource{file, {}, false}), nullptr, {}, false};
    TiffSource* source = opened.source.get();
    Owned<TIFFOpenOptions, TIFFOpenOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return std::unexpected(std::string(MEMORY_LIMIT_EXCEEDED));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(DECODE_ALLOCATION_CAP));
    // "m": no memory mapping; every read goes through the stream.
    opened.tif.reset(TIFFClientOpenExt("input", "rm", source, read_proc, write_proc, seek_proc, close_proc,
                                       size_proc, map_proc, unmap_proc, options.get()));
    if (!opened.tif) return std::unexpected(opened.error());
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
    if (auto size_error = check_decoder_size(width, height)) return std::unexpected(*size_error);
    return opened;
}

// The raster holds uint32 words with R in the low byte: on a little-endian machine these are
// already R, G, B, A bytes. Premultiplied pixels get their colour divided back out, rounded.
void to_straight_rgba(Rgba8Image& image, bool premultiplied) {
    std::uint8_t* p = image.pixels.data();
    const std::size_t size = image.pixels.size();
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < size; i += 4) {
            std::uint32_t abgr;
            std::memcpy(&abgr, p + i, 4);
            p[i] = static_cast<std::uint8_t>(TIFFGetR(abgr));
            p[i + 1] = static_cast<std::uint8_t>(TIFFGetG(abgr));
            p[i + 2] = static_cast<std::uint8_t>(TIFFGetB(abgr));
            p[i + 3] = static_cast<std::uint8_t>(TIFFGetA(abgr));
        }
    }
    if (!premultiplied) return;
    for (std::size_t i = 0; i < size; i += 4) {
        const unsigned a = p[i + 3];
        if (a == 0 || a == 255) continue;
        for (std::size_t c = 0; c < 3; ++c)
            p[i + c] = static_cast<std::uint8_t>(std::min(255u, (p[i + c] * 255u + a / 2) / a));
    }
}

}  // namespace

std::expected<DecoderHeader, std::string> tiff_read_header(std::FILE* file) {
    auto opened = open_tiff(file);
    if (!opened) return std::unexpected(opened.error());
    return opened->header;
}

std::expected<DecodedImage, std::string> tiff_decode(std::FILE* file) {
    auto opened = open_tiff(file);
    if (!opened) return std::unexpected(opened.error());
    auto image = allocate_decoded_image(opened->header.width, opened->header.height);
    if (!image) return std::unexpected(image.error());
    // Asking for the file's own orientation keeps the rows and columns as stored (libtiff would
    // otherwise do the mirroring of some orientations itself); the caller turns the image upright.
    // The decoded buffer is the raster: 4 bytes a pixel. A damaged strip stops the read.
    opened->source->error.clear();
    auto* raster = reinterpret_cast<std::uint32_t*>(image->pixels.data());
    if (!TIFFReadRGBAImageOriented(opened->tif.get(), image->width, image->height, raster,
                                   opened->header.orientation, 1))
        return std::unexpected(opened->error());
    to_straight_rgba(*image, opened->premultiplied);
    return DecodedImage{opened->header, std::move(*image)};
}
