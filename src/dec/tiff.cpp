#include "dec/tiff.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <tiffio.h>

#include "core/limits.h"
#include "dsp/alpha.h"
#include "fmt/libtiff_glue.h"

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::Tiff);

// ---- the stream, for reading the directory alone ------------------------------------------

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

// ---- the first directory ------------------------------------------------------------------

// How the first image's samples are laid out, as far as decoding needs to know.
struct Layout {
    std::uint16_t samples = 1;
    std::uint16_t bits = 1;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t first_extra = EXTRASAMPLE_UNSPECIFIED;  ///< the kind of the first extra sample
};

// An open first directory: the handle, where its errors go, what the header says and the layout.
struct OpenedTiff {
    std::unique_ptr<ReaderStream> stream;  ///< declared first: libtiff holds pointers to these three
    std::unique_ptr<TiffMemoryFile> memory;
    std::unique_ptr<TiffErrors> errors;
    TiffPtr tif;
    DecoderHeader header;
    Layout layout;

    std::unexpected<Error> error() const {
        std::string cause = errors->first.empty() ? "cannot read the image" : errors->first;
        if ((stream && stream->hit_end) || (memory && data_runs_past_end())) cause = "truncated file (" + cause + ")";
        return decoder_error(LABEL, cause);
    }

    // Some strip or tile lies (in part) past the end of the file in memory: the file was cut short.
    bool data_runs_past_end() const {
        if (!tif) return false;
        TIFF* handle = tif.get();
        const std::uint32_t striles = TIFFIsTiled(handle) ? TIFFNumberOfTiles(handle) : TIFFNumberOfStrips(handle);
        const std::uint64_t size = memory->data.size();
        for (std::uint32_t i = 0; i < striles; ++i) {
            const std::uint64_t offset = TIFFGetStrileOffset(handle, i);
            const std::uint64_t count = TIFFGetStrileByteCount(handle, i);
            if (offset > size || count > size - offset) return true;
        }
        return false;
    }
};

Layout read_layout(TIFF* tif) {
    Layout layout;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &layout.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &layout.planar);
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    if (extra_count > 0 && extra != nullptr) layout.first_extra = extra[0];
    return layout;
}

bool is_grey(const Layout& l) {
    return l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE;
}

// Alpha from the extra samples or the sample count.
bool has_alpha(TIFF* tif, const Layout& l) {
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    bool alpha = false;
    for (std::uint16_t i = 0; extra != nullptr && i < extra_count; ++i)
        alpha = alpha || extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA;
    return alpha || (is_grey(l) && l.samples == 2) || (l.photometric == PHOTOMETRIC_RGB && l.samples == 4);
}

Result<void> read_header(OpenedTiff& opened) {
    TIFF* tif = opened.tif.get();
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    opened.header.width = width;
    opened.header.height = height;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    opened.header.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    opened.layout = read_layout(tif);
    opened.header.has_alpha = has_alpha(tif, opened.layout);
    return check_decoder_size(width, height);
}

OpenedTiff new_opened() {
    return OpenedTiff{nullptr, nullptr, std::make_unique<TiffErrors>(), nullptr, {}, {}};
}

// The directory through the stream: the header without reading the image data.
Result<OpenedTiff> open_stream(std::FILE* file) {
    OpenedTiff opened = new_opened();
    opened.stream = std::make_unique<ReaderStream>(ReaderStream{file});
    const TiffOpenOptionsPtr options = tiff_open_options(*opened.errors, DECODE_ALLOCATION_CAP);
    if (!options) return fail(ErrorKind::OutOfMemory);
    // "m": no memory mapping; the directory is read through the stream.
    opened.tif.reset(TIFFClientOpenExt("input", "rm", opened.stream.get(), read_proc, write_proc, seek_proc,
                                       close_proc, size_proc, map_proc, unmap_proc, options.get()));
    if (!opened.tif) return opened.error();
    if (auto read = read_header(opened); !read) return std::unexpected(read.error());
    return opened;
}

// The whole file in memory, read by libtiff as a mapped file: every layout reads so. Its directory
// has been read through the stream already, so that a file cut short there is named so.
Result<OpenedTiff> open_in_memory(std::FILE* file) {
    if (auto directory = open_stream(file); !directory) return std::unexpected(directory.error());
    if (std::fseek(file, 0, SEEK_SET) != 0) return decoder_error(LABEL, "cannot rewind the stream");
    OpenedTiff opened = new_opened();
    auto bytes = read_rest_of_stream(file, LABEL);
    if (!bytes) return std::unexpected(bytes.error());
    opened.memory = std::make_unique<TiffMemoryFile>(TiffMemoryFile{std::move(*bytes), 0});
    const TiffOpenOptionsPtr options = tiff_open_options(*opened.errors, DECODE_ALLOCATION_CAP);
    if (!options) return fail(ErrorKind::OutOfMemory);
    opened.tif = open_memory_tiff(*opened.memory, "r", options.get(), "input");
    if (!opened.tif) return opened.error();
    if (auto read = read_header(opened); !read) return std::unexpected(read.error());
    return opened;
}

// ---- samples as stored --------------------------------------------------------------------

// A 16-bit IEEE half-precision value as a float.
float half_to_float(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    float value;
    if (exponent == 0)
        value = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31)
        value = mantissa != 0 ? NAN : INFINITY;
    else
        value = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    return (h & 0x8000) != 0 ? -value : value;
}

// Sample kinds that are read as stored and turned into 8 bits here.
enum class SampleKind { Uint8, Uint16, Half, Float, Double };

std::optional<SampleKind> sample_kind(const Layout& l) {
    if (l.sample_format == SAMPLEFORMAT_UINT) {
        if (l.bits == 8) return SampleKind::Uint8;
        if (l.bits == 16) return SampleKind::Uint16;
    } else if (l.sample_format == SAMPLEFORMAT_IEEEFP) {
        if (l.bits == 16) return SampleKind::Half;
        if (l.bits == 32) return SampleKind::Float;
        if (l.bits == 64) return SampleKind::Double;
    }
    return std::nullopt;
}

// A float sample on the 0..1 scale: clamped, scaled and rounded; NaN gives 0.
std::uint8_t float_to_8bit(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 1.0) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0));
}

// Sample `index` of a row of stored samples, as 8 bits.
std::uint8_t sample_8bit(const std::uint8_t* row, std::size_t index, SampleKind kind) {
    switch (kind) {
        case SampleKind::Uint8: return row[index];
        case SampleKind::Uint16: {
            std::uint16_t v;
            std::memcpy(&v, row + index * 2, 2);
            return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
        }
        case SampleKind::Half: {
            std::uint16_t v;
            std::memcpy(&v, row + index * 2, 2);
            return float_to_8bit(half_to_float(v));
        }
        case SampleKind::Float: {
            float v;
            std::memcpy(&v, row + index * 4, 4);
            return float_to_8bit(v);
        }
        case SampleKind::Double: {
            double v;
            std::memcpy(&v, row + index * 8, 8);
            return float_to_8bit(v);
        }
    }
    return 0;
}

// Turns `count` stored pixels into RGBA8.
struct PixelConverter {
    SampleKind kind;
    std::uint16_t samples;
    bool grey;
    bool white_is_zero;  ///< grey stored inverted
    bool alpha;

    void convert(const std::uint8_t* stored, std::size_t count, std::uint8_t* rgba) const {
        for (std::size_t i = 0; i < count; ++i, rgba += 4) {
            const std::size_t first = i * samples;
            if (grey) {
                std::uint8_t v = sample_8bit(stored, first, kind);
                if (white_is_zero) v = static_cast<std::uint8_t>(255 - v);
                rgba[0] = rgba[1] = rgba[2] = v;
                rgba[3] = alpha ? sample_8bit(stored, first + 1, kind) : 255;
            } else {
                for (int c = 0; c < 3; ++c) rgba[c] = sample_8bit(stored, first + static_cast<std::size_t>(c), kind);
                rgba[3] = alpha ? sample_8bit(stored, first + 3, kind) : 255;
            }
        }
    }
};

// The converter when the samples can be read as stored: contiguous grey or RGB, with or without
// alpha, of a kind this decoder turns into 8 bits itself.
std::optional<PixelConverter> stored_samples_converter(const OpenedTiff& opened) {
    const Layout& l = opened.layout;
    const auto kind = sample_kind(l);
    if (!kind || l.planar != PLANARCONFIG_CONTIG) return std::nullopt;
    const bool grey = is_grey(l);
    const std::uint16_t colours = grey ? 1 : 3;
    if (!grey && l.photometric != PHOTOMETRIC_RGB) return std::nullopt;
    if (l.samples < colours) return std::nullopt;
    const bool alpha = opened.header.has_alpha && l.samples > colours;
    return PixelConverter{*kind, l.samples, grey, l.photometric == PHOTOMETRIC_MINISWHITE, alpha};
}

Result<void> read_stored_samples(const OpenedTiff& opened, const PixelConverter& converter, Rgba8Image& image) {
    TIFF* tif = opened.tif.get();
    const std::size_t width = image.width;
    if (TIFFIsTiled(tif)) {
        std::uint32_t tile_width = 0, tile_height = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
        const tmsize_t tile_size = TIFFTileSize(tif);
        const tmsize_t row_size = TIFFTileRowSize(tif);
        if (tile_width == 0 || tile_height == 0 || tile_size <= 0 || row_size <= 0) return opened.error();
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_size));
        for (std::uint32_t ty = 0; ty < image.height; ty += tile_height) {
            for (std::uint32_t tx = 0; tx < image.width; tx += tile_width) {
                if (TIFFReadTile(tif, tile.data(), tx, ty, 0, 0) < 0) return opened.error();
                const std::uint32_t rows = std::min(tile_height, image.height - ty);
                const std::uint32_t columns = std::min(tile_width, image.width - tx);
                for (std::uint32_t r = 0; r < rows; ++r)
                    converter.convert(tile.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(row_size),
                                      columns, image.pixels.data() + ((ty + r) * width + tx) * 4);
            }
        }
        return {};
    }
    const tmsize_t line_size = TIFFScanlineSize(tif);
    if (line_size <= 0) return opened.error();
    std::vector<std::uint8_t> line(static_cast<std::size_t>(line_size));
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return opened.error();
        converter.convert(line.data(), width, image.pixels.data() + y * width * 4);
    }
    return {};
}

// ---- libtiff's RGBA reader, for the other colour types ------------------------------------

// Whether the RGBA reader hands alpha over premultiplied: associated alpha is stored so; unassociated
// alpha is multiplied in by the reader for RGB (grey with alpha comes through as stored).
bool rgba_reader_premultiplies(const Layout& l) {
    return l.first_extra == EXTRASAMPLE_ASSOCALPHA ||
           (l.first_extra == EXTRASAMPLE_UNASSALPHA && l.photometric == PHOTOMETRIC_RGB);
}

Result<void> read_with_rgba_reader(const OpenedTiff& opened, Rgba8Image& image) {
    // Asking for the file's own orientation keeps the rows and columns as stored (libtiff would
    // otherwise do the mirroring of some orientations itself); the caller turns the image upright.
    // The decoded buffer is the raster: 4 bytes a pixel. A damaged strip stops the read.
    auto* raster = reinterpret_cast<std::uint32_t*>(image.pixels.data());
    if (!TIFFReadRGBAImageOriented(opened.tif.get(), image.width, image.height, raster, opened.header.orientation, 1))
        return opened.error();
    // The raster holds uint32 words with R in the low byte: on a little-endian machine these are
    // already R, G, B, A bytes.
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
    if (rgba_reader_premultiplies(opened.layout)) unpremultiply_rgba(image);
    return {};
}

}  // namespace

Result<DecoderHeader> tiff_read_header(std::FILE* file) {
    auto opened = open_stream(file);
    if (!opened) return std::unexpected(opened.error());
    return opened->header;
}

Result<DecodedImage> tiff_decode(std::FILE* file) {
    auto opened = open_in_memory(file);
    if (!opened) return std::unexpected(opened.error());
    auto image = allocate_decoded_image(opened->header.width, opened->header.height);
    if (!image) return std::unexpected(image.error());
    opened->errors->first.clear();
    const auto converter = stored_samples_converter(*opened);
    const auto read = converter ? read_stored_samples(*opened, *converter, *image) : read_with_rgba_reader(*opened, *image);
    if (!read) return std::unexpected(read.error());
    if (converter && opened->layout.first_extra == EXTRASAMPLE_ASSOCALPHA && converter->alpha) unpremultiply_rgba(*image);
    return DecodedImage{opened->header, std::move(*image)};
}
