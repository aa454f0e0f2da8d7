/*
 * Loads or probes an input file along a route chosen by its lower-cased extension. HEIF and SVG
 * have their own decoders. Everything else opens the image reader and picks a decoder from
 * READER_DECODERS for the format the reader reports. Loading yields upright pixels. Probing reads
 * only headers and swaps the sides for orientations 5..8, so it reports the same displayed size
 * that loading produces. The two public entry points run their work inside guard_allocation.
 */
#include "image/load.h"

#include <cerrno>
#include <utility>

#include <sys/stat.h>

#include "dec/bmp.h"
#include "dec/gif.h"
#include "dec/heif.h"
#include "dec/jpeg.h"
#include "dec/png.h"
#include "dec/reader.h"
#include "dec/svg.h"
#include "dec/tiff.h"
#include "dec/webp.h"
#include "image/formats.h"
#include "image/orient.h"
#include "util/paths.h"

namespace {

// ---- HEIF and SVG routes ---------------------------------------------------------------------

Result<LoadedImage> load_heif(const std::filesystem::path& path, unsigned threads) {
    // The probe calls heif_decode with false and reads only sizes; here the pixels are used.
    auto decoded = heif_decode(path, true, threads);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    LoadedImage loaded;
    loaded.image = std::move(*decoded->pixels);
    loaded.format = "heif";
    // The HEIF route applies no orientation step here, so the source size is the decoded image's
    // size.
    loaded.source_width = loaded.image.width;
    loaded.source_height = loaded.image.height;
    loaded.has_alpha = decoded->has_alpha;
    return loaded;
}

Result<LoadedImage> load_svg(const std::filesystem::path& path) {
    auto decoded = svg_decode(path, true);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    LoadedImage loaded;
    loaded.image = std::move(*decoded->pixels);
    loaded.format = "svg";
    loaded.source_width = loaded.image.width;
    loaded.source_height = loaded.image.height;
    // SVG input is always reported as having alpha, in both load and probe.
    loaded.has_alpha = true;
    return loaded;
}

Result<ImageInfo> probe_heif(const std::filesystem::path& path, ImageInfo info) {
    const auto decoded = heif_decode(path, false);
    if (!decoded) return std::unexpected(decoded.error());
    info.format = "heif";
    info.width = decoded->width;
    info.height = decoded->height;
    info.has_alpha = decoded->has_alpha;
    return info;
}

Result<ImageInfo> probe_svg(const std::filesystem::path& path, ImageInfo info) {
    const auto decoded = svg_decode(path, false);
    if (!decoded) return std::unexpected(decoded.error());
    info.format = "svg";
    info.width = decoded->width;
    info.height = decoded->height;
    info.has_alpha = true;
    return info;
}

// ---- reader route ---------------------------------------------------------------------------

using HeaderFn = Result<DecoderHeader>(std::FILE*);
using DecodeFn = Result<DecodedImage>(std::FILE*);

struct ReaderDecoder {
    ReaderFormat format;
    HeaderFn* read_header;
    DecodeFn* decode;
};

// A reader format without a row here is refused by decoder_for, even when the extension routed it
// to the reader.
constexpr ReaderDecoder READER_DECODERS[] = {
    {ReaderFormat::Jpeg, jpeg_read_header, jpeg_decode},
    {ReaderFormat::Png, png_read_header, png_decode},
    {ReaderFormat::Gif, gif_read_header, gif_decode},
    {ReaderFormat::WebP, webp_read_header, webp_decode},
    {ReaderFormat::Tiff, tiff_read_header, tiff_decode},
    {ReaderFormat::Bmp, bmp_read_header, bmp_decode},
};

// The decoder of a reader format; the library's refusal when there is none.
Result<const ReaderDecoder*> decoder_for(ReaderFormat format) {
    for (const auto& decoder : READER_DECODERS)
        if (decoder.format == format) return &decoder;
    // None means the reader could not tell the format; any other format gets a message naming its
    // label.
    if (format == ReaderFormat::None) return fail_library("The image format could not be determined");
    return fail_library("The image format " + std::string(reader_format_label(format)) + " is not supported");
}

// EXIF orientations 5..8 are the transposing ones that exchange width and height.
bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The frames a file reports: counted for a GIF, 1 for every other extension. Never fails.
std::uint32_t frames_of(std::string_view extension, const std::filesystem::path& path) {
    return extension == "gif" ? count_gif_frames(path) : 1;
}

Result<LoadedImage> load_with_reader(const std::filesystem::path& path, std::string_view extension) {
    auto reader = open_image_reader(path, format_hint(extension));
    if (!reader) return std::unexpected(reader.error());
    const std::string_view detected = detected_format_name(reader->format);
    const auto decoder = decoder_for(reader->format);
    if (!decoder) return std::unexpected(decoder.error());
    auto decoded = (*decoder)->decode(reader->file.get());
    // The file is closed right after decoding, before the result is checked, so it is released on
    // success and failure alike.
    reader->file.reset();
    if (!decoded) return std::unexpected(decoded.error());

    LoadedImage loaded;
    // The source size comes from the header, before apply_orientation may swap the image's sides.
    loaded.source_width = decoded->header.width;
    loaded.source_height = decoded->header.height;
    loaded.has_alpha = decoded->header.has_alpha;
    loaded.image = apply_orientation(std::move(decoded->image), decoded->header.orientation);
    // Frames are counted by a separate pass over the path, and only for a ".gif" extension; a GIF
    // with another extension reports 1.
    loaded.frames = frames_of(extension, path);
    loaded.format = reported_format_name(detected, path);
    return loaded;
}

Result<ImageInfo> probe_with_reader(const std::filesystem::path& path, std::string_view extension, ImageInfo info) {
    auto reader = open_image_reader(path, format_hint(extension));
    if (!reader) return std::unexpected(reader.error());
    const std::string_view detected = detected_format_name(reader->format);
    const auto decoder = decoder_for(reader->format);
    if (!decoder) return std::unexpected(decoder.error());
    auto header = (*decoder)->read_header(reader->file.get());
    reader->file.reset();
    if (!header) return std::unexpected(header.error());

    info.width = header->width;
    info.height = header->height;
    // Swapped so the probe reports the displayed size, matching the upright image that
    // load_with_reader produces.
    if (swaps_sides(header->orientation)) std::swap(info.width, info.height);
    info.has_alpha = header->has_alpha;
    info.frames = frames_of(extension, path);
    info.format = reported_format_name(detected, path);
    return info;
}

Result<LoadedImage> load(const std::filesystem::path& path, unsigned threads) {
    const std::string extension = lowercase_extension(path);
    switch (route_of(extension)) {
        case Route::Heif: return load_heif(path, threads);
        case Route::Svg: return load_svg(path);
        // The reader route falls out of the switch so the function always ends with a return.
        case Route::Reader: break;
    }
    return load_with_reader(path, extension);
}

Result<ImageInfo> probe(const std::filesystem::path& path) {
    struct stat meta {};
    // A stat failure is reported as the OS error before any decoding; the file size comes from
    // st_size.
    if (::stat(path.c_str(), &meta) != 0) return fail_os(errno);
    ImageInfo info;
    info.file_size = static_cast<std::uint64_t>(meta.st_size);

    const std::string extension = lowercase_extension(path);
    switch (route_of(extension)) {
        case Route::Heif: return probe_heif(path, std::move(info));
        case Route::Svg: return probe_svg(path, std::move(info));
        case Route::Reader: break;
    }
    return probe_with_reader(path, extension, std::move(info));
}

}  // namespace

Result<LoadedImage> load_image(const std::filesystem::path& path, unsigned threads) {
    return guard_allocation([&] { return load(path, threads); });
}

Result<ImageInfo> probe_image(const std::filesystem::path& path) {
    return guard_allocation([&] { return probe(path); });
}

// Only the SVG renderers are limited; the other decoders run without processes.
void limit_decoder_processes(std::size_t count) { limit_svg_renderers(count); }
