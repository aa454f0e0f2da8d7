#include "dec/heif.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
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

std::uint64_t declared_area(const HeifItem& item) { return std::uint64_t{item.width} * item.height; }

// True when the walk reached every item of the primary image, each declares its size and every
// coded one is HEVC: this program decodes HEVC only, whatever other decoders the library carries.
// The test stops at the first item that fails it.
bool decodes_as_hevc(const HeifPrimaryItems& primary) {
    return primary.complete && std::ranges::all_of(primary.items, [](const HeifItem& item) {
        if (declared_area(item) == 0) return false;
        return !item.sources.empty() || std::memcmp(item.type.data(), "hvc1", 4) == 0;
    });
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

    HeifDecoded result{std::nullopt, w, h, heif_image_handle_has_alpha_channel(handle.get()) != 0};
    if (!decode) return result;

    // An item structure that cannot be followed down to its coded items is not decoded either.
    const auto primary = heif_primary_items(*bytes);
    if (!primary || !decodes_as_hevc(*primary)) return unrecognized();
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
