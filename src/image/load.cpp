#include "image/load.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <sys/stat.h>

#include "dec/bmp.h"
#include "dec/gif.h"
#include "dec/jpeg.h"
#include "dec/png.h"
#include "dec/reader.h"
#include "dec/svg.h"
#include "dec/tiff.h"
#include "dec/webp.h"
#include "util/paths.h"
#include "dec/heif.h"
#include "image/messages.h"
#include "util/text.h"

namespace {

// ---- routes ---------------------------------------------------------------------------------

enum class Route { Heif, Svg, Reader };

Route route_of(std::string_view extension) {
    if (extension == "heic" || extension == "heif") return Route::Heif;
    if (extension == "svg") return Route::Svg;
    return Route::Reader;
}

std::string not_supported_text(std::string_view label) {
    std::string text = "The image format ";
    text += label;
    text += " is not supported";
    return text;
}

// ---- HEIF and SVG routes ---------------------------------------------------------------------

std::expected<LoadedImage, std::string> load_heif(const std::filesystem::path& path) {
    auto decoded = heif_decode(path, true);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    LoadedImage loaded;
    loaded.image = std::move(*decoded->pixels);
    loaded.format = "heif";
    loaded.source_width = loaded.image.width;
    loaded.source_height = loaded.image.height;
    loaded.has_alpha = decoded->has_alpha;
    return loaded;
}

std::expected<LoadedImage, std::string> load_svg(const std::filesystem::path& path) {
    auto decoded = svg_decode(path, true);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    LoadedImage loaded;
    loaded.image = std::move(*decoded->pixels);
    loaded.format = "svg";
    loaded.source_width = loaded.image.width;
    loaded.source_height = loaded.image.height;
    loaded.has_alpha = true;
    return loaded;
}

std::expected<ImageInfo, std::string> probe_heif(const std::filesystem::path& path, ImageInfo info) {
    const auto decoded = heif_decode(path, false);
    if (!decoded) return std::unexpected(decoded.error());
    info.format = "heif";
    info.width = decoded->width;
    info.height = decoded->height;
    info.has_alpha = decoded->has_alpha;
    return info;
}

std::expected<ImageInfo, std::string> probe_svg(const std::filesystem::path& path, ImageInfo info) {
    const auto decoded = svg_decode(path, false);
    if (!decoded) return std::unexpected(decoded.error());
    info.format = "svg";
    info.width = decoded->width;
    info.height = decoded->height;
    info.has_alpha = true;
    return info;
}

// ---- reader route ---------------------------------------------------------------------------

using HeaderFn = std::expected<DecoderHeader, std::string>(std::FILE*);
using DecodeFn = std::expected<DecodedImage, std::string>(std::FILE*);

struct ReaderDecoder {
    ReaderFormat format;
    HeaderFn* read_header;
    DecodeFn* decode;
};

constexpr ReaderDecoder READER_DECODERS[] = {
    {ReaderFormat::Jpeg, jpeg_read_header, jpeg_decode},
    {ReaderFormat::Png, png_read_header, png_decode},
    {ReaderFormat::Gif, gif_read_header, gif_decode},
    {ReaderFormat::WebP, webp_read_header, webp_decode},
    {ReaderFormat::Tiff, tiff_read_header, tiff_decode},
    {ReaderFormat::Bmp, bmp_read_header, bmp_decode},
};

const ReaderDecoder* decoder_for(ReaderFormat format) {
    for (const auto& decoder : READER_DECODERS)
        if (decoder.format == format) return &decoder;
    return nullptr;
}

std::string no_decoder_text(ReaderFormat format) {
    if (format == ReaderFormat::None) return "The image format could not be determined";
    return not_supported_text(reader_format_label(format));
}

// Header, size tests and orientation, without pixels. The error is the user message.
std::expected<DecoderHeader, std::string> reader_header(const ImageReader& reader) {
    const auto* decoder = decoder_for(reader.format);
    if (decoder == nullptr) return std::unexpected(friendly_error_message(no_decoder_text(reader.format)));
    auto header = decoder->read_header(reader.file.get());
    if (!header) return std::unexpected(friendly_error_message(header.error()));
    return header;
}

// The whole image as stored. The error is the user message.
std::expected<DecodedImage, std::string> reader_decode(const ImageReader& reader) {
    const auto* decoder = decoder_for(reader.format);
    if (decoder == nullptr) return std::unexpected(friendly_error_message(no_decoder_text(reader.format)));
    auto decoded = decoder->decode(reader.file.get());
    if (!decoded) return std::unexpected(friendly_error_message(decoded.error()));
    return decoded;
}

bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

std::uint32_t frames_for(std::string_view extension, const std::filesystem::path& path) {
    return extension == "gif" ? count_gif_frames(path) : 1;
}

std::expected<LoadedImage, std::string> load_with_reader(const std::filesystem::path& path,
                                                         std::string_view extension) {
    auto reader = open_image_reader(path);
    if (!reader) return std::unexpected(reader.error());
    const std::string_view detected = detected_format_name(reader->format);
    auto decoded = reader_decode(*reader);
    reader->file.reset();
    if (!decoded) return std::unexpected(decoded.error());

    LoadedImage loaded;
    loaded.source_width = decoded->header.width;
    loaded.source_height = decoded->header.height;
    loaded.has_alpha = decoded->header.has_alpha;
    try {
        loaded.image = apply_orientation(std::move(decoded->image), decoded->header.orientation);
    } catch (const std::bad_alloc&) {
        return std::unexpected(friendly_error_message(MEMORY_LIMIT_EXCEEDED));
    }
    loaded.frames = frames_for(extension, path);
    loaded.format = reported_format_name(detected, path);
    return loaded;
}

std::expected<ImageInfo, std::string> probe_with_reader(const std::filesystem::path& path,
                                                        std::string_view extension, ImageInfo info) {
    auto reader = open_image_reader(path);
    if (!reader) return std::unexpected(reader.error());
    const std::string_view detected = detected_format_name(reader->format);
    auto header = reader_header(*reader);
    reader->file.reset();
    if (!header) return std::unexpected(header.error());

    info.width = header->width;
    info.height = header->height;
    if (swaps_sides(header->orientation)) std::swap(info.width, info.height);
    info.has_alpha = header->has_alpha;
    info.frames = frames_for(extension, path);
    info.format = reported_format_name(detected, path);
    return info;
}

// ---- orientation ----------------------------------------------------------------------------

inline std::uint32_t load_pixel(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store_pixel(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

inline void swap_pixels(std::uint8_t* a, std::uint8_t* b) {
    const std::uint32_t t = load_pixel(a);
    store_pixel(a, load_pixel(b));
    store_pixel(b, t);
}

void mirror_rows(Rgba8Image& image) {
    const std::size_t stride = std::size_t{image.width} * 4;
    for (std::size_t y = 0; y < image.height; ++y) {
        std::uint8_t* row = image.pixels.data() + y * stride;
        for (std::size_t l = 0, r = image.width; l + 1 < r; ++l, --r) swap_pixels(row + l * 4, row + (r - 1) * 4);
    }
}

void rotate_180(Rgba8Image& image) {
    std::uint8_t* p = image.pixels.data();
    for (std::size_t l = 0, r = std::size_t{image.width} * image.height; l + 1 < r; ++l, --r)
        swap_pixels(p + l * 4, p + (r - 1) * 4);
}

void mirror_columns(Rgba8Image& image) {
    const std::size_t stride = std::size_t{image.width} * 4;
    std::uint8_t* p = image.pixels.data();
    for (std::size_t t = 0, b = image.height; t + 1 < b; ++t, --b)
        std::swap_ranges(p + t * stride, p + (t + 1) * stride, p + (b - 1) * stride);
}

// Builds the image with swapped sides, where destination (x, y) takes source `source_of(x, y)`.
// Walks the destination in square tiles so the column reads of the source stay in cache.
template <class SourceOf>
Rgba8Image transposed(const Rgba8Image& image, SourceOf source_of) {
    constexpr std::size_t TILE = 64;
    Rgba8Image out;
    out.width = image.height;
    out.height = image.width;
    out.pixels.resize(image.pixels.size());
    const std::size_t src_width = image.width, dst_width = out.width, dst_height = out.height;
    const std::uint8_t* src = image.pixels.data();
    std::uint8_t* dst = out.pixels.data();
    for (std::size_t ty = 0; ty < dst_height; ty += TILE) {
        const std::size_t y_end = std::min(ty + TILE, dst_height);
        for (std::size_t tx = 0; tx < dst_width; tx += TILE) {
            const std::size_t x_end = std::min(tx + TILE, dst_width);
            for (std::size_t y = ty; y < y_end; ++y)
                for (std::size_t x = tx; x < x_end; ++x) {
                    const auto [sx, sy] = source_of(x, y);
                    store_pixel(dst + (y * dst_width + x) * 4, load_pixel(src + (sy * src_width + sx) * 4));
                }
        }
    }
    return out;
}

struct Point {
    std::size_t x, y;
};

}  // namespace

// ---- public ---------------------------------------------------------------------------------

std::expected<LoadedImage, std::string> load_image(const std::filesystem::path& path) {
    const std::string extension = lowercase_extension(path);
    switch (route_of(extension)) {
        case Route::Heif: return load_heif(path);
        case Route::Svg: return load_svg(path);
        case Route::Reader: break;
    }
    return load_with_reader(path, extension);
}

std::expected<ImageInfo, std::string> probe_image(const std::filesystem::path& path) {
    struct stat meta {};
    if (::stat(path.c_str(), &meta) != 0) return std::unexpected(io_error_message(errno));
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

Rgba8Image apply_orientation(Rgba8Image image, int orientation) {
    const std::size_t w = image.width, h = image.height;
    switch (orientation) {
        case 2: mirror_rows(image); return image;
        case 3: rotate_180(image); return image;
        case 4: mirror_columns(image); return image;
        case 5: return transposed(image, [](std::size_t x, std::size_t y) { return Point{y, x}; });
        case 6: return transposed(image, [h](std::size_t x, std::size_t y) { return Point{y, h - 1 - x}; });
        case 7:
            return transposed(image, [w, h](std::size_t x, std::size_t y) { return Point{w - 1 - y, h - 1 - x}; });
        case 8: return transposed(image, [w](std::size_t x, std::size_t y) { return Point{w - 1 - y, x}; });
        default: return image;
    }
}

std::string normalize_format_name(std::string_view name) {
    struct Alias {
        std::string_view name, format;
    };
    static constexpr Alias ALIASES[] = {
        {"jpg", "jpeg"}, {"jpe", "jpeg"}, {"jpeg", "jpeg"}, {"jfif", "jpeg"},
        {"tif", "tiff"}, {"tiff", "tiff"}, {"heic", "heif"}, {"heif", "heif"},
    };
    std::string lowered = ascii_lower(name);
    for (const auto& alias : ALIASES)
        if (alias.name == lowered) return std::string(alias.format);
    return lowered;
}

std::string reported_format_name(std::string_view detected, const std::filesystem::path& path) {
    if (detected.empty()) return normalize_format_name(lowercase_extension(path));
    if (detected == "heif" || detected == "avif") return lowercase_extension(path) == "avif" ? "avif" : "heif";
    return normalize_format_name(detected);
}

std::uint32_t count_gif_frames(const std::filesystem::path& path) { return gif_count_frames(path); }

std::uint32_t frame_count(const std::filesystem::path& path) { return frames_for(lowercase_extension(path), path); }
