#include "enc/avif.h"

#include <algorithm>
#include <string>

#include <avif/avif.h>

#include "util/owned.h"

namespace {

constexpr int AVIF_SPEED_LOSSY = 6;
constexpr int AVIF_SPEED_LOSSLESS = 4;
constexpr std::uint8_t AVIF_LOSSLESS_QUALITY = 100;

// The tiling: tiles of at least this many pixels a side, and at most 2^3 of them.
constexpr std::uint32_t AVIF_MIN_TILE_SIDE = 512;
constexpr int AVIF_MAX_TILES_LOG2 = 3;

// libaom refuses more threads than this.
constexpr unsigned AV1_MAX_THREADS = 64;

bool has_transparency(const Rgba8Image& image) {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
        if (image.pixels[i] != 255) return true;
    }
    return false;
}

std::unexpected<Error> avif_error(avifResult result) {
    if (result == AVIF_RESULT_OUT_OF_MEMORY) return fail(ErrorKind::OutOfMemory);
    return fail_library(avifResultToString(result));
}

}  // namespace

int avif_quantizer_for_quality(std::uint8_t quality) {
    // round((100 - q) * 63 / 100), halves away from zero, in integers.
    const int q = std::clamp<int>(quality, 1, 100);
    return ((100 - q) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
}

AvifTiling avif_tiling(std::uint32_t width, std::uint32_t height) {
    AvifTiling tiling;
    std::uint32_t tile_width = width;
    std::uint32_t tile_height = height;
    while (tiling.rows_log2 + tiling.cols_log2 < AVIF_MAX_TILES_LOG2) {
        const bool split_width = tile_width / 2 >= AVIF_MIN_TILE_SIDE;
        const bool split_height = tile_height / 2 >= AVIF_MIN_TILE_SIDE;
        if (split_width && (tile_width >= tile_height || !split_height)) {
            tile_width /= 2;
            ++tiling.cols_log2;
        } else if (split_height) {
            tile_height /= 2;
            ++tiling.rows_log2;
        } else {
            break;
        }
    }
    return tiling;
}

void AvifImageRelease::operator()(avifImage* image) const { avifImageDestroy(image); }

Result<AvifFrame> prepare_avif_frame(const Rgba8Image& image, bool lossless) {
    // libavif writes larger images than its own decoder (and every reader built on it) will take.
    if (image.width > AVIF_DEFAULT_IMAGE_DIMENSION_LIMIT || image.height > AVIF_DEFAULT_IMAGE_DIMENSION_LIMIT)
        return fail_library("AVIF images can be at most " + std::to_string(AVIF_DEFAULT_IMAGE_DIMENSION_LIMIT) +
                            " pixels wide and high");
    if (std::uint64_t{image.width} * image.height > AVIF_DEFAULT_IMAGE_SIZE_LIMIT)
        return fail_library("AVIF images can hold at most " + std::to_string(AVIF_DEFAULT_IMAGE_SIZE_LIMIT) + " pixels");

    // Lossless needs an exact colour transform: the identity matrix (G, B, R stored as they are) at full
    // chroma resolution. Lossy output takes 4:2:0 with the BT.601 matrix, the usual AVIF form and far
    // smaller; libavif converts "unspecified" with BT.601 too, but the file names it so that every decoder
    // inverts the same matrix.
    const avifPixelFormat yuv_format = lossless ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420;
    AvifFrame frame{std::unique_ptr<avifImage, AvifImageRelease>(
                        avifImageCreate(image.width, image.height, 8, yuv_format)),
                    lossless};
    if (!frame.planes) return fail(ErrorKind::OutOfMemory);
    frame.planes->yuvRange = AVIF_RANGE_FULL;
    frame.planes->matrixCoefficients = lossless ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT601;

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, frame.planes.get());
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = const_cast<std::uint8_t*>(image.pixels.data());  // only read by the conversion
    rgb.rowBytes = image.width * 4;
    // An opaque image gets no alpha plane at all.
    rgb.ignoreAlpha = has_transparency(image) ? AVIF_FALSE : AVIF_TRUE;
    if (const avifResult result = avifImageRGBToYUV(frame.planes.get(), &rgb); result != AVIF_RESULT_OK)
        return avif_error(result);
    return frame;
}

Result<Bytes> encode_avif_frame(const AvifFrame& frame, std::uint8_t quality, unsigned threads) {
    const avifImage& planes = *frame.planes;
    const Owned<avifEncoder, avifEncoderDestroy> encoder(avifEncoderCreate());
    if (!encoder) return fail(ErrorKind::OutOfMemory);
    const int quantizer = avif_quantizer_for_quality(frame.lossless ? AVIF_LOSSLESS_QUALITY : quality);
    encoder->speed = frame.lossless ? AVIF_SPEED_LOSSLESS : AVIF_SPEED_LOSSY;
    encoder->minQuantizer = quantizer;
    encoder->maxQuantizer = quantizer;
    encoder->minQuantizerAlpha = quantizer;
    encoder->maxQuantizerAlpha = quantizer;

    // Threads must not change the bytes. libaom's tiles are coded independently of each other, so a
    // tiling that depends on the size alone gives the same bytes at every thread count when the
    // threads share out whole tiles (and the loop filters, which are exact). Its row-based
    // multithreading does not: with two threads or more it estimates rates from contexts averaged
    // between rows, which one thread never does, so it stays off.
    const AvifTiling tiling = avif_tiling(planes.width, planes.height);
    encoder->tileRowsLog2 = tiling.rows_log2;
    encoder->tileColsLog2 = tiling.cols_log2;
    encoder->maxThreads = static_cast<int>(std::clamp(threads, 1u, AV1_MAX_THREADS));
    avifEncoderSetCodecSpecificOption(encoder.get(), "row-mt", "0");

    avifRWData output = AVIF_DATA_EMPTY;
    const Owned<avifRWData, avifRWDataFree> output_guard(&output);
    if (const avifResult result = avifEncoderWrite(encoder.get(), &planes, &output); result != AVIF_RESULT_OK)
        return avif_error(result);
    return Bytes(output.data, output.data + output.size);
}

Result<Bytes> encode_avif(const Rgba8Image& image, std::uint8_t quality, bool lossless, unsigned threads) {
    auto frame = prepare_avif_frame(image, lossless);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return encode_avif_frame(*frame, quality, threads);
}
