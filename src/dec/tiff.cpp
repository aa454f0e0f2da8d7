#include "dec/tiff.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <tiffio.h>

#include "core/limits.h"
#include "dec/tiff_samples.h"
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

// The least ceiling libtiff is given for any one allocation: room for its codecs' own state.
constexpr std::uint64_t LIBTIFF_CEILING_FLOOR = std::uint64_t{16} << 20;
// How many times its file's size the arrays of a directory (strip offsets and counts) may take in
// memory: a SHORT offset becomes 8 bytes.
constexpr std::uint64_t DIRECTORY_EXPANSION = 8;
// How many times the larger of the image's stored and decoded size one buffer of libtiff may take:
// a codec may widen a strip's samples to 16 bits while it decodes.
constexpr double IMAGE_WORKING_FACTOR = 2.0;
// Tiles are whole multiples of this side; a tile may pad the image up to it.
constexpr std::uint32_t TILE_GRID = 16;
// A tile side that is sound for any image, however small: writers tile small images in the tiles
// they use for all (libtiff in 256, GDAL in 512).
constexpr std::uint32_t TILE_SIDE_ALWAYS_SOUND = 1024;

// How the first image's samples are laid out, as far as decoding needs to know.
struct Layout {
    std::uint16_t samples = 1;
    std::uint16_t bits = 1;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t first_extra = EXTRASAMPLE_UNSPECIFIED;  ///< the kind of the first extra sample
    std::uint16_t inkset = INKSET_CMYK;
    std::uint16_t compression = COMPRESSION_NONE;
    bool tiled = false;
    std::uint32_t tile_width = 0, tile_height = 0;
    std::uint32_t rows_per_strip = 0;  ///< at most the image's height

    /// Each sample in a plane of its own.
    bool separate() const { return planar == PLANARCONFIG_SEPARATE && samples > 1; }
};

// An open first directory: the handle, where its errors go, what the header says and the layout.
struct OpenedTiff {
    std::unique_ptr<ReaderStream> stream;  ///< declared first: libtiff holds pointers to these three
    std::unique_ptr<TiffMemoryFile> memory;
    std::unique_ptr<TiffErrors> errors;
    TiffPtr tif;
    DecoderHeader header;
    Layout layout;
    std::uint64_t file_size = 0;
    std::uint64_t ceiling = 0;  ///< libtiff's cap on any one allocation

    // The failure of the last libtiff call. An allocation over a ceiling below the decoder's cap
    // was asked for by tags that claim more than the file and its image hold: damage.
    std::unexpected<Error> error() const {
        if (errors->allocation_refused && ceiling >= DECODE_ALLOCATION_CAP) return fail(ErrorKind::OutOfMemory);
        const std::string cause = errors->first.empty() ? "cannot read the image" : errors->first;
        if (errors->allocation_refused || (stream && stream->hit_end) || (memory && data_runs_past_end()))
            return truncated(cause);
        return decoder_error(LABEL, cause);
    }

    // The file ends before what its directory describes.
    std::unexpected<Error> truncated(std::string_view cause) const {
        return decoder_error(LABEL, "truncated file (" + std::string(cause) + ")");
    }

    // Some strip or tile lies (in part) past the end of the file: the file was cut short.
    bool data_runs_past_end() const { return strile_past_end().has_value(); }

    // The first strip or tile that lies (in part) past the end of the file.
    std::optional<std::uint32_t> strile_past_end() const {
        if (!tif) return std::nullopt;
        TIFF* handle = tif.get();
        const std::uint32_t striles = TIFFIsTiled(handle) ? TIFFNumberOfTiles(handle) : TIFFNumberOfStrips(handle);
        for (std::uint32_t i = 0; i < striles; ++i) {
            const std::uint64_t offset = TIFFGetStrileOffset(handle, i);
            const std::uint64_t count = TIFFGetStrileByteCount(handle, i);
            if (offset > file_size || count > file_size - offset) return i;
        }
        return std::nullopt;
    }
};

Layout read_layout(TIFF* tif, std::uint32_t height) {
    Layout layout;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &layout.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &layout.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &layout.inkset);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &layout.compression);
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    if (extra_count > 0 && extra != nullptr) layout.first_extra = extra[0];
    layout.tiled = TIFFIsTiled(tif) != 0;
    if (layout.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &layout.tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &layout.tile_height);
    }
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    layout.rows_per_strip = rows == 0 ? height : std::min(rows, height);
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
    opened.layout = read_layout(tif, height);
    opened.header.has_alpha = has_alpha(tif, opened.layout);
    return check_decoder_size(width, height);
}

// The bytes of the image as stored, over whole tiles: the most that one strip or tile of it holds.
double stored_image_bytes(const DecoderHeader& header, const Layout& l) {
    double width = header.width, height = header.height;
    if (l.tiled && l.tile_width > 0 && l.tile_height > 0) {
        width = std::ceil(width / l.tile_width) * l.tile_width;
        height = std::ceil(height / l.tile_height) * l.tile_height;
    }
    return width * height * l.samples * l.bits / 8.0;
}

// libtiff's cap on any one allocation: what the directory of a file of this size can take, and
// what decoding an image of this many bytes (stored or decoded) needs; never above the decoder's
// allocation cap.
std::uint64_t libtiff_ceiling(std::uint64_t file_size, double image_bytes) {
    const double wanted = std::max(static_cast<double>(file_size) * DIRECTORY_EXPANSION, image_bytes * IMAGE_WORKING_FACTOR);
    return static_cast<std::uint64_t>(
        std::clamp(wanted, static_cast<double>(LIBTIFF_CEILING_FLOOR), static_cast<double>(DECODE_ALLOCATION_CAP)));
}

OpenedTiff new_opened() {
    OpenedTiff opened;
    opened.errors = std::make_unique<TiffErrors>();
    return opened;
}

// The directory through the stream: the header without reading the image data. A directory read
// that ran past the end of the file was cut short, even where libtiff carried on without the values
// it could not read.
Result<OpenedTiff> open_stream(std::FILE* file) {
    OpenedTiff opened = new_opened();
    opened.stream = std::make_unique<ReaderStream>(ReaderStream{file});
    opened.file_size = opened.stream->size();
    opened.ceiling = libtiff_ceiling(opened.file_size, 0);
    const TiffOpenOptionsPtr options = tiff_open_options(*opened.errors, opened.ceiling);
    if (!options) return fail(ErrorKind::OutOfMemory);
    // "m": no memory mapping; the directory is read through the stream.
    opened.tif.reset(TIFFClientOpenExt("input", "rm", opened.stream.get(), read_proc, write_proc, seek_proc,
                                       close_proc, size_proc, map_proc, unmap_proc, options.get()));
    if (!opened.tif) return opened.error();
    if (opened.stream->hit_end) {
        const std::string& warning = opened.errors->first_warning;
        return opened.truncated(warning.empty() ? "the directory runs past the end of the file" : warning);
    }
    if (auto read = read_header(opened); !read) return std::unexpected(read.error());
    return opened;
}

// A tile pads the image up to the tile grid, or is of a side sound for any image; a larger one
// claims memory that no part of the image needs.
Result<void> check_tile_size(const OpenedTiff& opened) {
    const Layout& l = opened.layout;
    if (!l.tiled) return {};
    const auto sound = [](std::uint32_t tile, std::uint32_t side) {
        const std::uint64_t padded = (std::uint64_t{side} + TILE_GRID - 1) / TILE_GRID * TILE_GRID;
        return tile <= std::max<std::uint64_t>(padded, TILE_SIDE_ALWAYS_SOUND);
    };
    if (sound(l.tile_width, opened.header.width) && sound(l.tile_height, opened.header.height)) return {};
    return decoder_error(LABEL, "invalid tile size " + std::to_string(l.tile_width) + " x " +
                                    std::to_string(l.tile_height) + " for an image of " +
                                    std::to_string(opened.header.width) + " x " + std::to_string(opened.header.height));
}

// The whole file in memory, read by libtiff as a mapped file: every layout reads so. Its directory
// has been read through the stream already, so that a file cut short there is named so, and its
// tiles checked; libtiff's ceiling now follows the image that directory describes.
Result<OpenedTiff> open_in_memory(std::FILE* file) {
    auto directory = open_stream(file);
    if (!directory) return std::unexpected(directory.error());
    if (auto sound = check_tile_size(*directory); !sound) return std::unexpected(sound.error());
    if (std::fseek(file, 0, SEEK_SET) != 0) return decoder_error(LABEL, "cannot rewind the stream");
    OpenedTiff opened = new_opened();
    auto bytes = read_rest_of_stream(file, LABEL);
    if (!bytes) return std::unexpected(bytes.error());
    opened.memory = std::make_unique<TiffMemoryFile>(TiffMemoryFile{std::move(*bytes), 0});
    opened.file_size = opened.memory->data.size();
    const double decoded_bytes = 4.0 * directory->header.width * directory->header.height;
    opened.ceiling = libtiff_ceiling(opened.file_size,
                                     std::max(decoded_bytes, stored_image_bytes(directory->header, directory->layout)));
    const TiffOpenOptionsPtr options = tiff_open_options(*opened.errors, opened.ceiling);
    if (!options) return fail(ErrorKind::OutOfMemory);
    opened.tif = open_memory_tiff(*opened.memory, "r", options.get(), "input");
    if (!opened.tif) return opened.error();
    if (auto read = read_header(opened); !read) return std::unexpected(read.error());
    return opened;
}

// ---- what the directory claims, against what the file holds -------------------------------

// The bytes that strip or tile `index` holds uncompressed.
std::uint64_t uncompressed_strile_bytes(const OpenedTiff& opened, std::uint32_t index) {
    TIFF* tif = opened.tif.get();
    if (opened.layout.tiled) return TIFFTileSize64(tif);
    const std::uint32_t rows = opened.layout.rows_per_strip;
    const std::uint32_t strips_per_plane = (opened.header.height + rows - 1) / rows;
    const std::uint32_t first_row = index % strips_per_plane * rows;
    return TIFFVStripSize64(tif, std::min(rows, opened.header.height - first_row));
}

// Every strip and tile lies inside the file, and uncompressed ones hold all their bytes: a file
// whose data is not there fails before anything of the image's size is allocated.
Result<void> check_data_present(const OpenedTiff& opened) {
    if (const auto past_end = opened.strile_past_end())
        return opened.truncated("strip or tile " + std::to_string(*past_end) + " runs past the end of the file");
    if (opened.layout.compression != COMPRESSION_NONE || opened.layout.rows_per_strip == 0) return {};
    TIFF* tif = opened.tif.get();
    const std::uint32_t striles = opened.layout.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (std::uint32_t i = 0; i < striles; ++i) {
        const std::uint64_t held = TIFFGetStrileByteCount(tif, i), needed = uncompressed_strile_bytes(opened, i);
        if (held < needed)
            return opened.truncated("strip or tile " + std::to_string(i) + " holds " + std::to_string(held) + " of its " +
                                    std::to_string(needed) + " bytes");
    }
    return {};
}

// ---- samples as stored --------------------------------------------------------------------

std::optional<TiffSampleKind> sample_kind(const Layout& l) {
    if (l.sample_format == SAMPLEFORMAT_UINT) {
        if (l.bits == 8) return TiffSampleKind::Uint8;
        if (l.bits == 16) return TiffSampleKind::Uint16;
    } else if (l.sample_format == SAMPLEFORMAT_IEEEFP) {
        if (l.bits == 16) return TiffSampleKind::Half;
        if (l.bits == 32) return TiffSampleKind::Float;
        if (l.bits == 64) return TiffSampleKind::Double;
    }
    return std::nullopt;
}

std::optional<TiffColour> colour_model(const Layout& l) {
    if (is_grey(l)) return TiffColour::Grey;
    if (l.photometric == PHOTOMETRIC_RGB) return TiffColour::Rgb;
    if (l.photometric == PHOTOMETRIC_SEPARATED && l.inkset == INKSET_CMYK) return TiffColour::Cmyk;
    return std::nullopt;
}

// The converter when the samples can be read as stored: grey, RGB or CMYK, contiguous or planar,
// with or without alpha, of a kind this decoder turns into 8 bits itself.
std::optional<TiffPixelConverter> stored_samples_converter(const OpenedTiff& opened) {
    const Layout& l = opened.layout;
    const auto kind = sample_kind(l);
    const auto colour = colour_model(l);
    if (!kind || !colour || l.samples < tiff_colour_samples(*colour)) return std::nullopt;
    const bool alpha = opened.header.has_alpha && l.samples > tiff_colour_samples(*colour);
    return TiffPixelConverter{*kind, l.samples, *colour, l.photometric == PHOTOMETRIC_MINISWHITE, alpha};
}

// ---- reading the stored samples -----------------------------------------------------------

// What libtiff decodes at once: a scanline of contiguous strips, a tile, or a strip of each plane.
enum class ReadUnit { Scanline, Tile, PlaneStrips };

struct ReadPlan {
    ReadUnit unit;
    std::size_t unit_bytes;  ///< one scanline, tile or strip, of one plane when planar
    std::uint16_t planes;    ///< the planes read for each unit (1 for contiguous samples)
};

// The unit and its buffer; OutOfMemory when the buffer would be larger than a decoded image may be.
Result<ReadPlan> plan_read(const OpenedTiff& opened, const TiffPixelConverter& converter) {
    TIFF* tif = opened.tif.get();
    const Layout& l = opened.layout;
    const std::uint16_t planes = l.separate() ? converter.channels() : 1;
    const ReadUnit unit = l.tiled ? ReadUnit::Tile : l.separate() ? ReadUnit::PlaneStrips : ReadUnit::Scanline;
    const std::uint64_t bytes = unit == ReadUnit::Tile          ? TIFFTileSize64(tif)
                                : unit == ReadUnit::PlaneStrips ? TIFFStripSize64(tif)
                                                                : TIFFScanlineSize64(tif);
    if (bytes == 0 || (l.tiled && (l.tile_width == 0 || l.tile_height == 0))) return opened.error();
    if (bytes > DECODE_ALLOCATION_CAP / planes) return fail(ErrorKind::OutOfMemory);
    return ReadPlan{unit, static_cast<std::size_t>(bytes), planes};
}

// A buffer for the plan's units, left unfilled: every read overwrites it.
std::unique_ptr<std::uint8_t[]> unit_buffer(const ReadPlan& plan) {
    return std::make_unique_for_overwrite<std::uint8_t[]>(plan.unit_bytes * plan.planes);
}

Result<void> read_scanlines(const OpenedTiff& opened, const TiffPixelConverter& converter, const ReadPlan& plan,
                            Rgba8Image& image) {
    TIFF* tif = opened.tif.get();
    const std::size_t width = image.width;
    const auto line = unit_buffer(plan);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (TIFFReadScanline(tif, line.get(), y, 0) < 0) return opened.error();
        converter.convert(converter.contiguous_row(line.get()), width, image.pixels.data() + y * width * 4);
    }
    return {};
}

Result<void> read_tiles(const OpenedTiff& opened, const TiffPixelConverter& converter, const ReadPlan& plan,
                        Rgba8Image& image) {
    TIFF* tif = opened.tif.get();
    const std::uint32_t tile_width = opened.layout.tile_width, tile_height = opened.layout.tile_height;
    const auto row_size = static_cast<std::size_t>(TIFFTileRowSize64(tif));
    if (row_size == 0) return opened.error();
    const auto tile = unit_buffer(plan);
    const std::size_t width = image.width;
    for (std::uint32_t ty = 0; ty < image.height; ty += tile_height) {
        for (std::uint32_t tx = 0; tx < image.width; tx += tile_width) {
            for (std::uint16_t p = 0; p < plan.planes; ++p)
                if (TIFFReadTile(tif, tile.get() + p * plan.unit_bytes, tx, ty, 0, p) < 0) return opened.error();
            const std::uint32_t rows = std::min(tile_height, image.height - ty);
            const std::uint32_t columns = std::min(tile_width, image.width - tx);
            for (std::uint32_t r = 0; r < rows; ++r) {
                const std::size_t offset = std::size_t{r} * row_size;
                const TiffSampleRow row = plan.planes > 1 ? converter.planar_row(tile.get(), plan.unit_bytes, offset)
                                                      : converter.contiguous_row(tile.get() + offset);
                converter.convert(row, columns, image.pixels.data() + ((ty + r) * width + tx) * 4);
            }
        }
    }
    return {};
}

// Planar strips, a band of rows at a time: the band's strip of each plane, then its pixels.
Result<void> read_plane_strips(const OpenedTiff& opened, const TiffPixelConverter& converter, const ReadPlan& plan,
                               Rgba8Image& image) {
    TIFF* tif = opened.tif.get();
    const auto line = static_cast<std::size_t>(TIFFScanlineSize64(tif));
    const std::uint32_t band = opened.layout.rows_per_strip;
    if (line == 0 || band == 0) return opened.error();
    const auto strips = unit_buffer(plan);
    const std::size_t width = image.width;
    for (std::uint32_t y = 0; y < image.height; y += band) {
        const std::uint32_t rows = std::min(band, image.height - y);
        for (std::uint16_t p = 0; p < plan.planes; ++p) {
            const tmsize_t got = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, p), strips.get() + p * plan.unit_bytes,
                                                      static_cast<tmsize_t>(plan.unit_bytes));
            if (got < 0 || static_cast<std::size_t>(got) < rows * line) return opened.error();
        }
        for (std::uint32_t r = 0; r < rows; ++r)
            converter.convert(converter.planar_row(strips.get(), plan.unit_bytes, r * line), width,
                              image.pixels.data() + (y + r) * width * 4);
    }
    return {};
}

Result<void> read_stored_samples(const OpenedTiff& opened, const TiffPixelConverter& converter, const ReadPlan& plan,
                                 Rgba8Image& image) {
    switch (plan.unit) {
        case ReadUnit::Scanline: return read_scanlines(opened, converter, plan, image);
        case ReadUnit::Tile: return read_tiles(opened, converter, plan, image);
        case ReadUnit::PlaneStrips: return read_plane_strips(opened, converter, plan, image);
    }
    return opened.error();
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
    if (auto present = check_data_present(*opened); !present) return std::unexpected(present.error());
    const auto converter = stored_samples_converter(*opened);
    std::optional<ReadPlan> plan;
    if (converter) {
        auto planned = plan_read(*opened, *converter);
        if (!planned) return std::unexpected(planned.error());
        plan = *planned;
    }
    auto image = allocate_decoded_image(opened->header.width, opened->header.height);
    if (!image) return std::unexpected(image.error());
    *opened->errors = TiffErrors{};
    const auto read = plan ? read_stored_samples(*opened, *converter, *plan, *image) : read_with_rgba_reader(*opened, *image);
    if (!read) return std::unexpected(read.error());
    if (converter && opened->layout.first_extra == EXTRASAMPLE_ASSOCALPHA && converter->alpha) unpremultiply_rgba(*image);
    return DecodedImage{opened->header, std::move(*image)};
}
