#include "enc/tiff.h"

#include <algorithm>
#include <string_view>

#include <tiffio.h>

#include "fmt/bytes.h"
#include "fmt/libtiff_glue.h"

namespace {

// The text of a failure that libtiff reported without a message of its own.
constexpr std::string_view TIFF_WRITE_FAILED = "TIFF encoder failed";

// Field types are libtiff's TIFFDataType values. A SHORT with count 1 sits in the low two bytes of the value field, which is what a
// little-endian u32 of the same value gives.
void put_entry(Bytes& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    put_le<2>(out, tag);
    put_le<2>(out, type);
    put_le<4>(out, count);
    put_le<4>(out, value);
}

}  // namespace

Result<Bytes> encode_lossless_tiff(const Rgba8Image& image) {
    TiffErrors errors;
    const auto failure = [&errors] {
        return fail_library(errors.first.empty() ? std::string(TIFF_WRITE_FAILED) : errors.first);
    };

    const TiffOpenOptionsPtr options = tiff_open_options(errors);
    if (!options) return fail(ErrorKind::OutOfMemory);
    TiffMemoryFile file;
    TiffPtr tiff = open_memory_tiff(file, "w", options.get());
    if (!tiff) return failure();
    TIFF* tif = tiff.get();
    const std::uint16_t extra_samples[] = {EXTRASAMPLE_UNASSALPHA};
    const bool fields_set = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width) &&
                            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height) &&
                            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
                            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4) &&
                            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra_samples) &&
                            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
                            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
                            TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
                            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (!fields_set) return failure();

    // The predictor differences the row in place, so each row goes through a scratch copy.
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    Bytes row(row_bytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::copy_n(image.pixels.data() + y * row_bytes, row_bytes, row.data());
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return failure();
    }
    if (!TIFFWriteDirectory(tif)) return failure();
    tiff.reset();
    return std::move(file.data);
}

Bytes wrap_jpeg_in_tiff(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height) {
    const auto length = static_cast<std::uint32_t>(jpeg.size());
    Bytes out;
    out.reserve(jpeg.size() + 256);
    put_bytes(out, std::string_view("II"));
    put_le<2>(out, 42);
    put_le<4>(out, 0);
    put_bytes(out, jpeg);
    if (out.size() % 2 != 0) out.push_back(0);

    const auto dir = static_cast<std::uint32_t>(out.size());
    store_le<4>(out.data() + 4, dir);

    put_le<2>(out, 14);
    put_entry(out, 256, TIFF_LONG, 1, width);            // ImageWidth
    put_entry(out, 257, TIFF_LONG, 1, height);           // ImageLength
    put_entry(out, 258, TIFF_SHORT, 3, dir + 174);       // BitsPerSample
    put_entry(out, 259, TIFF_SHORT, 1, 7);               // Compression: JPEG
    put_entry(out, 262, TIFF_SHORT, 1, 6);               // PhotometricInterpretation: YCbCr
    put_entry(out, 273, TIFF_LONG, 1, 8);                // StripOffsets
    put_entry(out, 277, TIFF_SHORT, 1, 3);               // SamplesPerPixel
    put_entry(out, 278, TIFF_LONG, 1, height);           // RowsPerStrip
    put_entry(out, 279, TIFF_LONG, 1, length);           // StripByteCounts
    put_entry(out, 282, TIFF_RATIONAL, 1, dir + 182);    // XResolution
    put_entry(out, 283, TIFF_RATIONAL, 1, dir + 190);    // YResolution
    put_entry(out, 296, TIFF_SHORT, 1, 2);               // ResolutionUnit: inch
    put_entry(out, 513, TIFF_LONG, 1, 8);                // JPEGInterchangeFormat
    put_entry(out, 514, TIFF_LONG, 1, length);           // JPEGInterchangeFormatLength
    put_le<4>(out, 0);                                   // no further directory
    for (std::uint16_t v : {8, 8, 8, 0}) put_le<2>(out, v);  // BitsPerSample values
    for (int i = 0; i < 2; ++i) {                        // XResolution, YResolution: 72/1
        put_le<4>(out, 72);
        put_le<4>(out, 1);
    }
    return out;
}
