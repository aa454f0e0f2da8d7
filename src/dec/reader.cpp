#include "dec/reader.h"

#include <cerrno>
#include <new>
#include <utility>

#include "util/paths.h"
#include "image/messages.h"

namespace {

struct HintEntry {
    std::string_view extension;
    ReaderFormat format;
};

constexpr HintEntry FORMAT_HINTS[] = {
    {"jpg", ReaderFormat::Jpeg}, {"jpe", ReaderFormat::Jpeg},  {"jpeg", ReaderFormat::Jpeg},
    {"jfif", ReaderFormat::Jpeg}, {"png", ReaderFormat::Png},  {"gif", ReaderFormat::Gif},
    {"tif", ReaderFormat::Tiff},  {"tiff", ReaderFormat::Tiff}, {"bmp", ReaderFormat::Bmp},
    {"webp", ReaderFormat::WebP}, {"avif", ReaderFormat::Avif},
};

struct FormatNames {
    ReaderFormat format;
    std::string_view detected;
    std::string_view label;
};

constexpr FormatNames FORMAT_NAMES[] = {
    {ReaderFormat::Png, "png", "Png"},    {ReaderFormat::Jpeg, "jpeg", "Jpeg"},
    {ReaderFormat::Gif, "gif", "Gif"},    {ReaderFormat::WebP, "webp", "WebP"},
    {ReaderFormat::Tiff, "tiff", "Tiff"}, {ReaderFormat::Bmp, "bmp", "Bmp"},
    {ReaderFormat::Avif, "avif", "Avif"},
};

const FormatNames* names_of(ReaderFormat format) {
    for (const auto& entry : FORMAT_NAMES)
        if (entry.format == format) return &entry;
    return nullptr;
}

// How many leading bytes the content guess looks at.
constexpr std::size_t GUESS_LENGTH = 16;

}  // namespace

ReaderFormat format_hint(std::string_view extension) {
    for (const auto& entry : FORMAT_HINTS)
        if (entry.extension == extension) return entry.format;
    return ReaderFormat::None;
}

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

std::string_view detected_format_name(ReaderFormat format) {
    const auto* names = names_of(format);
    return names ? names->detected : std::string_view{};
}

std::string_view reader_format_label(ReaderFormat format) {
    const auto* names = names_of(format);
    return names ? names->label : std::string_view{};
}

std::expected<ImageReader, std::string> open_image_reader(const std::filesystem::path& path) {
    ImageReader reader;
    reader.file.reset(std::fopen(path.c_str(), "rbe"));
    if (!reader.file) return std::unexpected(io_error_message(errno));
    reader.buffer = std::make_unique<char[]>(READER_BUFFER_SIZE);
    std::setvbuf(reader.file.get(), reader.buffer.get(), _IOFBF, READER_BUFFER_SIZE);

    reader.format = format_hint(lowercase_extension(path));
    if (reader.format != ReaderFormat::None) return reader;

    char head[GUESS_LENGTH];
    errno = 0;
    const std::size_t got = std::fread(head, 1, sizeof head, reader.file.get());
    if (std::ferror(reader.file.get())) return std::unexpected(friendly_error_message(io_error_text(errno)));
    if (std::fseek(reader.file.get(), 0, SEEK_SET) != 0)
        return std::unexpected(friendly_error_message(io_error_text(errno)));
    reader.format = guess_format(std::string_view(head, got));
    return reader;
}

std::string decoder_error(std::string_view format_label, std::string_view cause) {
    std::string text = "Format error decoding ";
    text += format_label;
    text += ": ";
    text += cause;
    return text;
}

std::optional<std::string> check_decoder_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return std::string(MSG_UNREADABLE_IMAGE);
    if (std::uint64_t{width} * height > MAX_PIXELS) return std::string(MSG_IMAGE_TOO_LARGE);
    return std::nullopt;
}

std::expected<Rgba8Image, std::string> allocate_decoded_image(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t bytes = std::uint64_t{width} * height * 4;
    if (bytes > DECODE_ALLOCATION_CAP) return std::unexpected(std::string(MEMORY_LIMIT_EXCEEDED));
    Rgba8Image image;
    try {
        image.pixels.resize(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(MEMORY_LIMIT_EXCEEDED));
    }
    image.width = width;
    image.height = height;
    return image;
}
