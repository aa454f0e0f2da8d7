#include "dec/heif.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <libheif/heif.h>

#include "core/limits.h"
#include "fmt/heif_items.h"
#include "util/file_io.h"
#include "util/memory.h"
#include "util/owned.h"

namespace {

using ContextPtr = Owned<heif_context, heif_context_free>;
using HandlePtr = Owned<heif_image_handle, heif_image_handle_release>;
using ImagePtr = Owned<heif_image, heif_image_release>;

// More tile threads than this would only wait on each other.
constexpr unsigned MAX_TILE_THREADS = 64;

std::unexpected<Error> unrecognized() { return fail(ErrorKind::UnrecognizedFormat); }

// libheif is initialised once per process and never deinitialised.
void ensure_heif_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
}

// The tiles of a grid may cover at most twice its area: fixed-size tiles cover the picture and what
// sticks out past its right and bottom edges. A small picture may sit in tiles far larger than
// itself (libheif writes a 40 x 30 picture as one 64 x 64 tile, other encoders a 300 x 300 one as
// one 512 x 512 tile), so tiles of this many pixels in all always pass: eight of 512 x 512.
constexpr std::uint64_t GRID_COVERAGE = 2;
constexpr std::uint64_t GRID_PADDING_PIXELS = 8 * 512 * 512;

using DeclaredAreas = std::unordered_map<std::uint32_t, std::uint64_t>;

std::uint64_t declared_area(const HeifItem& item) { return std::uint64_t{item.width} * item.height; }

// False for a grid whose tiles together cover far more than the grid, or that names a tile twice:
// the library decodes every tile it names, so the work would have no bound in the picture's size.
// Tiles that the walk did not reach count for nothing.
bool grid_tiles_fit(const HeifItem& grid, const DeclaredAreas& areas) {
    std::vector<std::uint32_t> named = grid.sources;
    std::ranges::sort(named);
    if (std::ranges::adjacent_find(named) != named.end()) return false;
    std::uint64_t covered = 0;  // at most 65536 tiles of at most MAX_PIXELS each: no overflow
    for (const std::uint32_t id : grid.sources)
        if (const auto tile = areas.find(id); tile != areas.end()) covered += tile->second;
    return covered <= std::max(GRID_COVERAGE * declared_area(grid), GRID_PADDING_PIXELS);
}

bool is_grid(const HeifItem& item) { return std::memcmp(item.type.data(), "grid", 4) == 0; }

// Refuses as too large a primary image of which some item declares more than MAX_PIXELS, or
// whose grids name more tiles than they can show: decided from the container alone, on the items
// as far as the walk reached them.
Result<void> check_declared_sizes(const std::vector<HeifItem>& items) {
    DeclaredAreas areas;
    for (const HeifItem& item : items) {
        if (declared_area(item) > MAX_PIXELS) return fail(ErrorKind::TooLarge);
        areas.emplace(item.id, declared_area(item));
    }
    for (const HeifItem& item : items)
        if (is_grid(item) && !grid_tiles_fit(item, areas)) return fail(ErrorKind::TooLarge);
    return {};
}

// True when the walk reached every item of the primary image, each declares its size and every
// coded one is HEVC: this program decodes HEVC only, whatever other decoders the library carries.
// The test stops at the first item that fails it.
bool decodes_as_hevc(const HeifPrimaryItems& primary) {
    return primary.complete && std::ranges::all_of(primary.items, [](const HeifItem& item) {
        if (declared_area(item) == 0) return false;
        return !item.sources.empty() || std::memcmp(item.type.data(), "hvc1", 4) == 0;
    });
}

// HEVC codes a picture in whole coding blocks of up to 64 x 64 and crops it back to its size.
constexpr std::uint64_t CODING_BLOCK_PADDING = 64;

// The smallest r with r x r >= n.
std::uint64_t ceil_sqrt(std::uint64_t n) {
    auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (r * r < n) ++r;
    while (r > 0 && (r - 1) * (r - 1) >= n) --r;
    return r;
}

// The library's bound on each side of what it decodes: of the coded pictures (which may be larger
// than their items declare) and of the canvases of grids and overlays (whose sizes come from their
// own descriptions). The largest side that an item of the primary image declares, with room for
// the coding blocks that stick out past it (the library tests the picture before it is cropped).
// The library also holds the pixels of one decoding to twice the pixels of the items it decodes,
// counting at most the square of its bound: the square must hold every item of the primary image
// once, so that its alpha image, made like it, fits beside it.
int decoded_side_limit(const std::vector<HeifItem>& items) {
    std::uint64_t side = 0;
    std::uint64_t pixels = 0;
    for (const HeifItem& item : items) {
        side = std::max({side, std::uint64_t{item.width}, std::uint64_t{item.height}});
        pixels += declared_area(item);
    }
    return static_cast<int>(std::min<std::uint64_t>(std::max(side + CODING_BLOCK_PADDING, ceil_sqrt(pixels)), INT32_MAX));
}

// Success for a heif_error code of 0; any other code is an unrecognised file.
Result<void> heif_error_check(int code) {
    if (code == heif_error_Ok) return {};
    return unrecognized();
}

// The primary image decoded to upright RGBA and copied out at the handle's size, its grid tiles on
// up to `threads` threads.
Result<Rgba8Image> decode_primary(heif_context* context, const heif_image_handle* handle, std::uint32_t width,
                                  std::uint32_t height, unsigned threads) {
    // libheif decodes a grid's tiles on this many threads at once and pastes each into place; 0
    // decodes them one after the other on this thread, without starting any.
    const unsigned tile_threads = threads > 1 ? std::min(threads, MAX_TILE_THREADS) : 0;
    heif_context_set_max_decoding_threads(context, static_cast<int>(tile_threads));
    heif_image* raw_image = nullptr;
    const heif_error decode_error =
        heif_decode_image(handle, &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr);
    ImagePtr image(raw_image);
    if (auto decoded = heif_error_check(decode_error.code); !decoded) return std::unexpected(decoded.error());
    if (!image) return unrecognized();

    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int bits_per_pixel = heif_image_get_bits_per_pixel(image.get(), heif_channel_interleaved);
    if (plane == nullptr || bits_per_pixel > 32) return unrecognized();
    // The rows are copied by the handle's size; a plane of any other size would be read past its end.
    if (heif_image_get_width(image.get(), heif_channel_interleaved) != static_cast<int>(width) ||
        heif_image_get_height(image.get(), heif_channel_interleaved) != static_cast<int>(height))
        return unrecognized();
    return heif_copy_rows(plane, stride, width, height);
}

}  // namespace

Result<HeifDecoded> heif_decode(const std::filesystem::path& path, bool decode, unsigned threads) {
    ensure_heif_initialised();

    // Declared in reverse order of release: handle, context, then the file's bytes.
    const auto bytes = read_whole_file(path);  // any read failure is an unrecognised file
    if (!bytes) return unrecognized();

    ContextPtr context(heif_context_alloc());
    if (!context) return unrecognized();
    // The bytes outlive the context, so libheif need not copy them.
    if (auto read = heif_error_check(
            heif_context_read_from_memory_without_copy(context.get(), bytes->data(), bytes->size(), nullptr).code);
        !read)
        return std::unexpected(read.error());

    heif_image_handle* raw_handle = nullptr;
    const heif_error handle_error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
    HandlePtr handle(raw_handle);
    if (handle_error.code != heif_error_Ok || !handle) return unrecognized();

    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (width < 1 || height < 1) return fail(ErrorKind::UnreadableImage);
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    if (std::uint64_t{w} * std::uint64_t{h} > MAX_PIXELS) return fail(ErrorKind::TooLarge);

    // The items the primary image is made of, and the sizes they declare, are tested when probing
    // too: a grid that would take far more than its picture is told from the container alone.
    const auto primary = heif_primary_items(*bytes);
    if (primary)
        if (auto sizes = check_declared_sizes(primary->items); !sizes) return std::unexpected(sizes.error());

    HeifDecoded result{std::nullopt, w, h, heif_image_handle_has_alpha_channel(handle.get()) != 0};
    if (!decode) return result;

    // An item structure that cannot be followed down to its coded items is not decoded either.
    if (!primary || !decodes_as_hevc(*primary)) return unrecognized();
    heif_context_set_maximum_image_size_limit(context.get(), decoded_side_limit(primary->items));
    auto pixels = decode_primary(context.get(), handle.get(), w, h, threads);
    if (!pixels) return std::unexpected(pixels.error());
    result.pixels = std::move(*pixels);
    return result;
}


Result<Rgba8Image> heif_copy_rows(const std::uint8_t* plane, std::int32_t stride, std::uint32_t width,
                                  std::uint32_t height) {
    const std::uint64_t row_bytes = std::uint64_t{width} * 4;
    const std::uint32_t stride_bytes =
        stride < 0 ? 0u - static_cast<std::uint32_t>(stride) : static_cast<std::uint32_t>(stride);
    if (stride_bytes < row_bytes) return unrecognized();
    // Allocated once at its final size and filled row by row: every byte is written once, so the
    // buffer is never cleared first.
    const auto total = static_cast<std::size_t>(row_bytes * height);
    Rgba8Image image{width, height, bytes_with_capacity(total)};
    if (total == 0) return image;
    if (stride >= 0 && stride_bytes == row_bytes) {
        image.pixels.insert(image.pixels.end(), plane, plane + total);
        return image;
    }
    // A negative stride walks towards lower addresses: a bottom-up plane comes out top row first.
    const auto row_length = static_cast<std::size_t>(row_bytes);
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(r) * static_cast<std::ptrdiff_t>(stride);
        image.pixels.insert(image.pixels.end(), row, row + row_length);
    }
    return image;
}
