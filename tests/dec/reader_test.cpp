/*
 * Tests the reader layer that every decoder starts from. guess_format names a format from the
 * first bytes alone. open_image_reader opens only a regular file, then either keeps the caller's
 * hint or guesses from the content and rewinds. ReaderStream reads that file and records when the
 * end cuts a read short. decoder_error, check_decoder_size and allocate_decoded_image turn
 * failures into an ErrorKind and a user message. The tests that need files write them into their
 * own TempDir.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/limits.h"
#include "dec/reader.h"
#include "image/messages.h"
#include "support.h"

namespace {

using namespace std::string_view_literals;
using test_support::TempDir;
using test_support::write_file;

// ---- guess_format ---------------------------------------------------------------------------

TEST(GuessFormat, KnowsEachFormatByItsFirstBytesOnly) {
    // One table row: the leading bytes given to guess_format and the format it must report, where
    // None means no signature matched.
    struct Case {
        std::string_view head;
        ReaderFormat format;
    };
    // Each full signature is paired with near misses, so every byte of a signature must match; the
    // cut "ftypav" row shows the brand bytes after "ftyp" take part in the match.
    const Case cases[] = {
        {"\x89PNG\r\n\x1A\n"sv, ReaderFormat::Png},
        {"\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"sv, ReaderFormat::Png},
        {"\xFF\xD8\xFF\xE0"sv, ReaderFormat::Jpeg},
        {"\xFF\xD8\xFF"sv, ReaderFormat::Jpeg},
        {"GIF89a"sv, ReaderFormat::Gif},
        {"GIF87a\x04\0"sv, ReaderFormat::Gif},
        {"RIFF\0\0\0\0WEBP"sv, ReaderFormat::WebP},
        {"II*\0"sv, ReaderFormat::Tiff},
        {"MM\0*"sv, ReaderFormat::Tiff},
        {"BM"sv, ReaderFormat::Bmp},
        {"\0\0\0\x1C" "ftypavif"sv, ReaderFormat::Avif},
        {"\0\0\0\x1C" "ftypavis"sv, ReaderFormat::Avif},
        // Cut inside the signature, or close to one without being it.
        {"\x89PN"sv, ReaderFormat::None},
        {"\xFF\xD8"sv, ReaderFormat::None},
        {"GIF88a"sv, ReaderFormat::None},
        {"RIFF\0\0\0\0AVI "sv, ReaderFormat::None},
        {"RIFF\0\0\0\0WEB"sv, ReaderFormat::None},
        {"II\0*"sv, ReaderFormat::None},
        {"B"sv, ReaderFormat::None},
        {"\0\0\0\x18" "ftypheic"sv, ReaderFormat::None},  // HEIF takes its own route, by extension only
        {"\0\0\0\x1C" "ftypav"sv, ReaderFormat::None},
        // A signature counts only at the very start.
        {" \x89PNG\r\n\x1A\n"sv, ReaderFormat::None},
        {""sv, ReaderFormat::None},
    };
    for (const Case& c : cases) {
        // PrintToString makes the NUL and control bytes in a head readable in a failure trace.
        SCOPED_TRACE(testing::PrintToString(std::string(c.head)));
        EXPECT_EQ(guess_format(c.head), c.format);
    }
}

// ---- open_image_reader ----------------------------------------------------------------------

TEST(OpenImageReader, AHintIsKeptWhateverTheContent) {
    // One file holds only a PNG header and the other is empty, so a hint must be kept even where
    // the content contradicts it or gives nothing to guess from.
    TempDir dir;
    write_file(dir / "image", test_support::png_header_only());
    write_file(dir / "empty", std::string());
    for (const ReaderFormat hint : {ReaderFormat::Gif, ReaderFormat::Jpeg, ReaderFormat::Png, ReaderFormat::Avif}) {
        for (const char* name : {"image", "empty"}) {
            SCOPED_TRACE(name);
            // With a hint the stream must still sit at offset 0, as ftell checks, so the decoder
            // starts at the signature.
            const auto reader = open_image_reader(dir / name, hint);
            ASSERT_TRUE(reader.has_value()) << user_message(reader.error());
            EXPECT_EQ(reader->format, hint);
            ASSERT_NE(reader->file.get(), nullptr);
            EXPECT_EQ(std::ftell(reader->file.get()), 0);
        }
    }
}

TEST(OpenImageReader, WithoutAHintTheContentIsGuessedAndTheStreamRewound) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        ReaderFormat format;
    };
    const Case cases[] = {
        {"noext", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16), ReaderFormat::Png},
        {"photo.dat", "\xFF\xD8\xFF\xE1 and more", ReaderFormat::Jpeg},
        {"short", "BM", ReaderFormat::Bmp},
        {"text.txt", "just some text", ReaderFormat::None},
        {"empty", "", ReaderFormat::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        // None asks open_image_reader to guess; an unknown or empty file still opens with format
        // None, and the refusal is left to the caller.
        const auto reader = open_image_reader(dir / c.name, ReaderFormat::None);
        ASSERT_TRUE(reader.has_value()) << user_message(reader.error());
        EXPECT_EQ(reader->format, c.format);
        // The decoder then reads the file from its first byte.
        std::string read(c.bytes.size() + 1, '\0');
        // The buffer is one byte longer than the file, so getting back exactly the file's bytes
        // shows the guess left the stream rewound to its first byte.
        read.resize(std::fread(read.data(), 1, read.size(), reader->file.get()));
        EXPECT_EQ(read, c.bytes);
    }
}

TEST(OpenImageReader, FailuresCarryTheSystemError) {
    TempDir dir;
    for (const ReaderFormat hint : {ReaderFormat::None, ReaderFormat::Png}) {
        // A missing file fails the same way with or without a hint, keeping ENOENT in os_error.
        const auto missing = open_image_reader(dir / "missing.png", hint);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().kind, ErrorKind::Io);
        EXPECT_EQ(missing.error().os_error, ENOENT);
        EXPECT_EQ(user_message(missing.error()), MSG_FILE_NOT_FOUND);
    }

    // Only a regular file is opened: a directory is refused as one, with or without a hint, and a
    // FIFO is refused at once (the open never waits for a writer).
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    for (const ReaderFormat hint : {ReaderFormat::None, ReaderFormat::Png}) {
        // Unlike ENOENT, EISDIR has no message of its own: it gets the generic detail prefix
        // followed by the system text.
        const auto directory = open_image_reader(dir.path(), hint);
        ASSERT_FALSE(directory.has_value());
        EXPECT_EQ(directory.error().kind, ErrorKind::Io);
        EXPECT_EQ(directory.error().os_error, EISDIR);
        EXPECT_EQ(user_message(directory.error()), std::string(MSG_PROCESSING_FAILED_DETAIL_PREFIX) + io_error_text(EISDIR));
        // The FIFO has no writer; the test only finishes because opening it returns at once.
        const auto fifo = open_image_reader(dir / "pipe.png", hint);
        ASSERT_FALSE(fifo.has_value());
        EXPECT_EQ(user_message(fifo.error()), std::string(MSG_PROCESSING_FAILED_DETAIL_PREFIX) + "not a regular file");
    }
}

// ---- ReaderStream ---------------------------------------------------------------------------

TEST(ReaderStream, RemembersOnlyAReadThatTheEndCutShort) {
    // Ten bytes give a clear end: reads of 4 and then 6 land exactly on it without setting
    // hit_end.
    test_support::StreamFile file(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ReaderStream stream{file.get()};
    EXPECT_EQ(stream.size(), 10u);
    std::uint8_t out[16] = {};
    EXPECT_EQ(stream.read(out, 4), 4u);
    EXPECT_FALSE(stream.hit_end);
    EXPECT_EQ(stream.read(out, 6), 6u);  // up to the last byte exactly
    EXPECT_FALSE(stream.hit_end);
    EXPECT_EQ(out[5], 10);
    // Only a read that gets nothing at the end sets hit_end.
    EXPECT_EQ(stream.read(out, 1), 0u);
    EXPECT_TRUE(stream.hit_end);

    test_support::StreamFile other(Bytes{1, 2, 3});
    ReaderStream short_read{other.get()};
    // Asking for 8 of 3 bytes returns the 3 and sets hit_end in the same call.
    EXPECT_EQ(short_read.read(out, 8), 3u);
    EXPECT_TRUE(short_read.hit_end);
    EXPECT_EQ(short_read.size(), 3u);  // the size comes from the metadata, wherever the stream stands

    test_support::StreamFile empty(Bytes{});
    EXPECT_EQ(ReaderStream{empty.get()}.size(), 0u);
}

// ---- decoder_error --------------------------------------------------------------------------

TEST(DecoderError, PutsTheFormatLabelBeforeTheCause) {
    // The result is an error of kind Library whose detail is "Format error decoding ", the label,
    // a colon and the cause; the user message puts the processing-failed prefix before that
    // detail.
    const auto plain = decoder_error("Png", "something odd happened");
    EXPECT_EQ(plain.error().kind, ErrorKind::Library);
    EXPECT_EQ(plain.error().detail, "Format error decoding Png: something odd happened");
    EXPECT_EQ(user_message(plain.error()), "处理失败：Format error decoding Png: something odd happened");
    // The cause's own words decide the message when they name damage.
    EXPECT_EQ(user_message(decoder_error("Gif", "truncated file (unexpected end of data)").error()),
              MSG_IMAGE_DAMAGED);
    // A truncation and an invalid signature are both worded as damage, here for Gif and WebP
    // alike.
    EXPECT_EQ(user_message(decoder_error("WebP", "Invalid RIFF signature: [1]").error()), MSG_IMAGE_DAMAGED);
}

// ---- check_decoder_size ---------------------------------------------------------------------

TEST(CheckDecoderSize, RefusesAZeroSideAndMoreThanThePixelLimit) {
    struct Case {
        std::uint32_t width, height;
        std::optional<ErrorKind> refusal;
    };
    // The limit counts pixels, not sides: 16383 x 16383 = 268,402,689 passes, as does 1 x
    // 268,402,689, while 16384 x 16383 = 268,419,072 and 1 x 268,402,690 are refused as TooLarge.
    const Case cases[] = {
        {1, 1, std::nullopt},
        {16383, 16383, std::nullopt},
        {1, 268'402'689, std::nullopt},  // no limit on one side
        {268'402'689, 1, std::nullopt},
        {16384, 16383, ErrorKind::TooLarge},
        {1, 268'402'690, ErrorKind::TooLarge},
        {0xFFFFFFFF, 0xFFFFFFFF, ErrorKind::TooLarge},  // the product is taken in 64 bits
        {65536, 65536, ErrorKind::TooLarge},            // 2^32: wraps to 0 in 32 bits
        {0, 5, ErrorKind::UnreadableImage},
        {5, 0, ErrorKind::UnreadableImage},
        {0, 0xFFFFFFFF, ErrorKind::UnreadableImage},  // the zero test comes first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const auto checked = check_decoder_size(c.width, c.height);
        if (!c.refusal) {
            EXPECT_TRUE(checked.has_value());
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind, *c.refusal);
        // Only TooLarge and UnreadableImage appear here, each mapped to its own message.
        EXPECT_EQ(user_message(checked.error()),
                  *c.refusal == ErrorKind::TooLarge ? MSG_IMAGE_TOO_LARGE : MSG_UNREADABLE_IMAGE);
    }
}

// ---- allocate_decoded_image -----------------------------------------------------------------

TEST(AllocateDecodedImage, GivesAClearedBufferOfTheSizeUpToTheCap) {
    // 3 x 2 pixels of four bytes each make the 24 zero bytes checked below.
    const auto image = allocate_decoded_image(3, 2);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->pixels, Bytes(24, 0));

    // One pixel more than the cap holds, and a size whose byte count overflows 32 bits.
    const std::uint32_t cap_pixels = static_cast<std::uint32_t>(DECODE_ALLOCATION_CAP / 4);
    // The first pair is one pixel over the cap; the second is the cap rounded up to a multiple of
    // 8192 rows, always over it by 1 to 8192 pixels; the third's byte count is far past 32 bits.
    for (const auto& [width, height] : {std::pair{1u, cap_pixels + 1}, std::pair{cap_pixels / 8192 + 1, 8192u},
                                         std::pair{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        const auto refused = allocate_decoded_image(width, height);
        ASSERT_FALSE(refused.has_value());
        // A request over the cap is OutOfMemory with the memory-limit message, not the TooLarge
        // that check_decoder_size gives.
        EXPECT_EQ(refused.error().kind, ErrorKind::OutOfMemory);
        EXPECT_EQ(user_message(refused.error()), "处理失败：Memory limit exceeded");
    }
}

}  // namespace
