#include "dec/heif.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <libheif/heif.h>

#include "util/file_io.h"
#include "image/messages.h"
#include "util/owned.h"

namespace {

using ContextPtr = Owned<heif_context, heif_context_free>;
using HandlePtr = Owned<heif_image_handle, heif_image_handle_release>;
using ImagePtr = Owned<heif_image, heif_image_release>;

std::unexpected<std::string> unrecognized() { return std::unexpected(std::string(MSG_UNRECOGNIZED_FORMAT)); }

// libheif is initialised once per process and never deinitialised.
void ensure_heif_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
}

std::expected<HeifDecoded, std::string> decode_file(const std::filesystem::path& path, bool decode) {
    ensure_heif_initialised();

    // Declared in reverse order of release: image, handle, context, then the file's bytes.
    const auto bytes = read_whole_file(path);  // any read failure is an unrecognised file
    if (!bytes) return unrecognized();

    ContextPtr context(heif_context_alloc());
    if (!context) return unrecognized();
    // The bytes outlive the context, so libheif need not copy them.
    if (auto ok = heif_error_check(
            heif_context_read_from_memory_without_copy(context.get(), bytes->data(), bytes->size(), nullptr).code);
        !ok)
        return std::unexpected(ok.error());

    heif_image_handle* raw_handle = nullptr;
    const heif_error handle_error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
    HandlePtr handle(raw_handle);
    if (handle_error.code != heif_error_Ok || !handle) return unrecognized();

    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (width < 1 || height < 1) return std::unexpected(std::string(MSG_UNREADABLE_IMAGE));
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    if (std::uint64_t{w} * std::uint64_t{h} > MAX_PIXELS) return std::unexpected(std::string(MSG_IMAGE_TOO_LARGE));

    HeifDecoded result{std::nullopt, w, h, heif_image_handle_has_alpha_channel(handle.get()) != 0};
    if (!decode) return result;

    heif_image* raw_image = nullptr;
    const heif_error decode_error = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                                                      heif_chroma_interleaved_RGBA, nullptr);
    ImagePtr image(raw_image);
    if (auto ok = heif_error_check(decode_error.code); !ok) return std::unexpected(ok.error());
    if (!image) return unrecognized();

    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int bits_per_pixel = heif_image_get_bits_per_pixel(image.get(), heif_channel_interleaved);
    if (plane == nullptr || bits_per_pixel > 32) return unrecognized();
    // The rows are copied by the handle's size; a plane of any other size would be read past its end.
    if (heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
        heif_image_get_height(image.get(), heif_channel_interleaved) != height)
        return unrecognized();

    auto pixels = heif_copy_rows(plane, stride, w, h);
    if (!pixels) return std::unexpected(pixels.error());
    result.pixels = std::move(*pixels);
    return result;
}

}  // namespace

std::expected<HeifDecoded, std::string> heif_decode(const std::filesystem::path& path, bool decode) {
    try {
        return decode_file(path, decode);
    } catch (const std::bad_alloc&) {
        return std::unexpected(friendly_error_message(MEMORY_LIMIT_EXCEEDED));
    }
}

std::expected<void, std::string> heif_error_check(int code) {
    if (code == 0) return {};
    return unrecognized();
}

std::expected<Rgba8Image, std::string> heif_copy_rows(const std::uint8_t* plane, std::int32_t stride,
                                                      std::uint32_t width, std::uint32_t height) {
    const std::uint64_t row_bytes = std::uint64_t{width} * 4;
    const std::uint32_t stride_bytes = stride < 0 ? 0u - static_cast<std::uint32_t>(stride)
                                                  : static_cast<std::uint32_t>(stride);
    if (stride_bytes < row_bytes) return unrecognized();
    if (height != 0 && row_bytes > std::numeric_limits<std::size_t>::max() / height)
        return std::unexpected(friendly_error_message(MEMORY_LIMIT_EXCEEDED));

    Rgba8Image image;
    image.width = width;
    image.height = height;
    try {
        image.pixels.assign(static_cast<std::size_t>(row_bytes * height), 0);
    } catch (const std::bad_alloc&) {
        return std::unexpected(friendly_error_message(MEMORY_LIMIT_EXCEEDED));
    }
    if (row_bytes == 0) return image;

    const auto row_length = static_cast<std::size_t>(row_bytes);
    if (stride >= 0 && stride_bytes == row_bytes) {
        std::memcpy(image.pixels.data(), plane, row_length * height);
        return image;
    }
    const auto step = static_cast<std::ptrdiff_t>(stride);
    for (std::uint32_t r = 0; r < height; ++r)
        std::memcpy(image.pixels.data() + std::size_t{r} * row_length, plane + static_cast<std::ptrdiff_t>(r) * step,
                    row_length);
    return image;
}
