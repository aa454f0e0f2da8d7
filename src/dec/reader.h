// The reader route's common ground: the opened file with its format, and the decoders' results.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/image.h"
#include "util/owned.h"

enum class ReaderFormat { None, Png, Jpeg, Gif, WebP, Tiff, Bmp, Avif };

using FilePtr = Owned<std::FILE, std::fclose>;

/// Size of the stream buffer in front of every opened input file.
inline constexpr std::size_t READER_BUFFER_SIZE = 8192;

/// The opened file behind an 8192-byte buffer, and the format hinted by the extension (or guessed).
struct ImageReader {
    std::unique_ptr<char[]> buffer;  ///< the stream buffer; declared first so it outlives `file`
    FilePtr file;
    ReaderFormat format = ReaderFormat::None;
};

/// Opens the file read-only and sets the format from the extension, or guesses it from the first
/// bytes when the extension gives no hint. The error is the user message.
std::expected<ImageReader, std::string> open_image_reader(const std::filesystem::path& path);

/// The format hinted by a lower-cased extension.
ReaderFormat format_hint(std::string_view extension);

/// The format guessed from the first bytes of a stream (None when nothing matches).
ReaderFormat guess_format(std::string_view head);

/// The detected name of a reader format ("png", "jpeg", ...; empty for None).
std::string_view detected_format_name(ReaderFormat format);

/// The label a decoder uses for its format in error texts ("Png", "Jpeg", "WebP", ...; empty for None).
std::string_view reader_format_label(ReaderFormat format);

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

/// The error text of a decoder failure; friendly_error_message words it for the user.
std::string decoder_error(std::string_view format_label, std::string_view cause);

/// The size tests every decoder runs after its header and before any pixel buffer:
/// MSG_UNREADABLE_IMAGE for a zero side, MSG_IMAGE_TOO_LARGE above MAX_PIXELS.
std::optional<std::string> check_decoder_size(std::uint32_t width, std::uint32_t height);


/// An RGBA8 buffer of this size under the decoding allocation cap; "Memory limit exceeded" otherwise.
std::expected<Rgba8Image, std::string> allocate_decoded_image(std::uint32_t width, std::uint32_t height);
