// The reader route's common ground: the opened file and its format, the stream the decoders read,
// and what every decoder reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/image.h"
#include "util/owned.h"

enum class ReaderFormat { None, Png, Jpeg, Gif, WebP, Tiff, Bmp, Avif };

/// The name a reader format goes by in decoder texts ("Png", "Jpeg", "WebP", ...; empty for None).
constexpr std::string_view reader_format_label(ReaderFormat format) {
    switch (format) {
        case ReaderFormat::Png: return "Png";
        case ReaderFormat::Jpeg: return "Jpeg";
        case ReaderFormat::Gif: return "Gif";
        case ReaderFormat::WebP: return "WebP";
        case ReaderFormat::Tiff: return "Tiff";
        case ReaderFormat::Bmp: return "Bmp";
        case ReaderFormat::Avif: return "Avif";
        case ReaderFormat::None: break;
    }
    return {};
}

using FilePtr = Owned<std::FILE, std::fclose>;

/// Size of the stream buffer in front of every opened input file.
inline constexpr std::size_t READER_BUFFER_SIZE = 8192;

/// The opened file behind an 8192-byte buffer, and the format it is read as.
struct ImageReader {
    std::unique_ptr<char[]> buffer;  ///< the stream buffer; declared first so it outlives `file`
    FilePtr file;
    ReaderFormat format = ReaderFormat::None;
};

/// Opens the file read-only with the hinted format, or, without a hint, the format guessed from its
/// first bytes (None when nothing matches). Fails with the open's or the first read's system error.
Result<ImageReader> open_image_reader(const std::filesystem::path& path, ReaderFormat hint);

/// The format guessed from the first bytes of a stream (None when nothing matches).
ReaderFormat guess_format(std::string_view head);

/// Reads of the opened file on behalf of a decoding library, remembering a read that the end of
/// the file cut short.
struct ReaderStream {
    std::FILE* file = nullptr;
    bool hit_end = false;

    /// Up to `length` bytes into `out`; the count read.
    std::size_t read(void* out, std::size_t length);
    /// The file's size from its metadata; 0 when unknown.
    std::uint64_t size() const;
};

/// The rest of the stream from its current position, read through; fails with the decoder's text
/// naming the read's system error.
Result<Bytes> read_rest_of_stream(std::FILE* file, std::string_view format_label);

/// What a decoder learns from the header.
struct DecoderHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool has_alpha = false;
    int orientation = 1;  ///< EXIF orientation 1..8; 1 when absent or unreadable
};

/// The decoded image as stored (orientation not yet applied) with its header.
struct DecodedImage {
    DecoderHeader header;
    Rgba8Image image;
};

/// A decoder's refusal, worded "Format error decoding {label}: {cause}".
std::unexpected<Error> decoder_error(std::string_view format_label, std::string_view cause);

/// The size tests every decoder runs after its header and before any pixel buffer: UnreadableImage
/// for a zero side, TooLarge above MAX_PIXELS.
Result<void> check_decoder_size(std::uint32_t width, std::uint32_t height);

/// An RGBA8 buffer of this size; OutOfMemory above the decoding allocation cap (std::bad_alloc when
/// the system has no memory for it).
Result<Rgba8Image> allocate_decoded_image(std::uint32_t width, std::uint32_t height);
