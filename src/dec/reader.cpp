/*
 * Opens an input file behind its own stream buffer, fixes its format from a hint or from its first
 * 16 bytes, and gives decoders the pieces they share. ReaderStream reads the opened file for a
 * decoding library and notes when the file's end cut a read short. The remaining functions word
 * decoder errors, run the size tests after a header, and allocate the RGBA8 buffer a decoder
 * fills.
 */
#include "dec/reader.h"

#include <array>
#include <cerrno>
#include <utility>

#include <sys/stat.h>

#include "core/limits.h"
#include "util/file_io.h"
#include "util/memory.h"

namespace {

// How many leading bytes the content guess looks at.
constexpr std::size_t GUESS_LENGTH = 16;

}  // namespace

// Each signature is compared at a fixed offset, and a head shorter than offset plus signature
// never matches it. WebP needs "RIFF" at 0 and "WEBP" at 8; AVIF needs "ftyp" at 4 and a brand at
// 8.
ReaderFormat guess_format(std::string_view head) {
    const auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
    };
    using namespace std::string_view_literals;
    if (starts("\x89PNG\r\n\x1A\n"sv)) return ReaderFormat::Png;
    if (starts("\xFF\xD8\xFF"sv)) return ReaderFormat::Jpeg;
    if (starts("GIF87a"sv) || starts("GIF89a"sv)) return ReaderFormat::Gif;
    if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return ReaderFormat::WebP;
    if (starts("II*\0"sv) || starts("MM\0*"sv)) return ReaderFormat::Tiff;
    if (starts("BM"sv)) return ReaderFormat::Bmp;
    if (starts("ftyp"sv, 4) && (starts("avif"sv, 8) || starts("avis"sv, 8))) return ReaderFormat::Avif;
    return ReaderFormat::None;
}

Result<ImageReader> open_image_reader(const std::filesystem::path& path, ReaderFormat hint) {
    ImageReader reader;
    auto fd = open_input_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // On success the stream takes over the descriptor, so it is released just after; on failure fd
    // still owns it and closes it.
    reader.file.reset(::fdopen(fd->get(), "rb"));
    if (!reader.file) return fail_os(errno);
    fd->release();  // the stream owns it now
    reader.buffer = std::make_unique<char[]>(READER_BUFFER_SIZE);
    // The buffer is set before any read, as setvbuf requires, and ImageReader declares it before
    // file so it outlives the stream.
    std::setvbuf(reader.file.get(), reader.buffer.get(), _IOFBF, READER_BUFFER_SIZE);

    reader.format = hint;
    if (reader.format != ReaderFormat::None) return reader;

    char head[GUESS_LENGTH];
    // errno is cleared so that io_error_text names this read's error and no earlier one.
    errno = 0;
    const std::size_t got = std::fread(head, 1, sizeof head, reader.file.get());
    if (std::ferror(reader.file.get())) return fail_library(io_error_text(errno));
    // Seeking back to 0 lets the decoder read the file from its signature on.
    if (std::fseek(reader.file.get(), 0, SEEK_SET) != 0) return fail_library(io_error_text(errno));
    reader.format = guess_format(std::string_view(head, got));
    return reader;
}

std::size_t ReaderStream::read(void* out, std::size_t length) {
    const std::size_t got = std::fread(out, 1, length, file);
    // A short read sets hit_end only at end of file, so a caller can tell a truncated file from a
    // read error.
    if (got < length && std::feof(file)) hit_end = true;
    return got;
}

std::uint64_t ReaderStream::size() const {
    struct stat meta {};
    // A failed fstat or a negative size gives 0, which callers take as an unknown size.
    if (::fstat(::fileno(file), &meta) != 0 || meta.st_size < 0) return 0;
    return static_cast<std::uint64_t>(meta.st_size);
}

Result<Bytes> read_rest_of_stream(std::FILE* file, std::string_view format_label) {
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(ReaderStream{file}.size()));
    std::array<std::uint8_t, READER_BUFFER_SIZE> chunk;
    errno = 0;
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;)
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (std::ferror(file)) return decoder_error(format_label, io_error_text(errno));
    return bytes;
}

std::unexpected<Error> decoder_error(std::string_view format_label, std::string_view cause) {
    std::string text = "Format error decoding ";
    text += format_label;
    text += ": ";
    text += cause;
    return fail_library(std::move(text));
}

Result<void> check_decoder_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return fail(ErrorKind::UnreadableImage);
    // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32.
    if (std::uint64_t{width} * height > MAX_PIXELS) return fail(ErrorKind::TooLarge);
    return {};
}

Result<Rgba8Image> allocate_decoded_image(std::uint32_t width, std::uint32_t height) {
    // Four bytes per pixel: 1000 x 1000 asks for 4,000,000 bytes.
    const std::uint64_t bytes = std::uint64_t{width} * height * 4;
    if (bytes > DECODE_ALLOCATION_CAP) return fail(ErrorKind::OutOfMemory);
    // In huge pages where the system gives them: a decoded image is written once, page by page, and
    // its first touch of each small page would cost a fault.
    Rgba8Image image;
    image.pixels = bytes_with_capacity(static_cast<std::size_t>(bytes));
    image.pixels.resize(static_cast<std::size_t>(bytes));
    image.width = width;
    image.height = height;
    return image;
}
