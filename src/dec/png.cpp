#include "dec/png.h"

#include <memory>
#include <span>

#include <spng.h>

#include "fmt/exif.h"
#include "util/owned.h"

namespace {

constexpr std::string_view LABEL = reader_format_label(ReaderFormat::Png);

using SpngPtr = Owned<spng_ctx, spng_ctx_free>;

std::unexpected<Error> png_error(int code) {
    if (code == SPNG_ESIGNATURE) return decoder_error(LABEL, "Invalid PNG signature.");
    return decoder_error(LABEL, spng_strerror(code));
}

struct OpenedPng {
    SpngPtr ctx;
    DecoderHeader header;
};

// Reads the signature, IHDR and every chunk before the image data.
Result<OpenedPng> open_png(std::FILE* file) {
    OpenedPng png{SpngPtr(spng_ctx_new(0)), {}};
    spng_ctx* ctx = png.ctx.get();
    if (ctx == nullptr) return png_error(SPNG_EMEM);
    if (int rc = spng_set_png_file(ctx, file)) return png_error(rc);

    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx, &ihdr)) return png_error(rc);
    if (auto sized = check_decoder_size(ihdr.width, ihdr.height); !sized) return std::unexpected(sized.error());
    png.header.width = ihdr.width;
    png.header.height = ihdr.height;

    spng_trns trns{};
    const int trns_rc = spng_get_trns(ctx, &trns);
    if (trns_rc != 0 && trns_rc != SPNG_ECHUNKAVAIL) return png_error(trns_rc);
    png.header.has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                           ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || trns_rc == 0;

    spng_exif exif{};
    if (spng_get_exif(ctx, &exif) == 0 && exif.data != nullptr)
        png.header.orientation =
            exif_orientation(std::span(reinterpret_cast<const std::uint8_t*>(exif.data), exif.length));
    return png;
}

}  // namespace

Result<DecoderHeader> png_read_header(std::FILE* file) {
    auto png = open_png(file);
    if (!png) return std::unexpected(png.error());
    return png->header;
}

Result<DecodedImage> png_decode(std::FILE* file) {
    auto png = open_png(file);
    if (!png) return std::unexpected(png.error());
    auto image = allocate_decoded_image(png->header.width, png->header.height);
    if (!image) return std::unexpected(image.error());
    const int rc = spng_decode_image(png->ctx.get(), image->pixels.data(), image->pixels.size(), SPNG_FMT_RGBA8,
                                     SPNG_DECODE_TRNS);
    if (rc != 0) return png_error(rc);
    return DecodedImage{png->header, std::move(*image)};
}
