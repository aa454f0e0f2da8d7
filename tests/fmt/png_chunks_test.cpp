/*
 * Tests the PNG chunk layer: parse_png_chunks splits a file after its signature into chunks with
 * their stored CRCs plus a tail after IEND, and write_png_chunks writes them back byte for byte.
 * png_exif_block and png_icc_profile read metadata from parsed chunks, and set_png_exif_block and
 * set_png_icc_profile replace it. zlib itself builds and checks the compressed streams, so the
 * profile inflater is measured against a known decoder, including on a stream built to inflate
 * past ICC_INFLATE_LIMIT. read_png_chunks and chunk_types check written output separately, with a
 * crc_ok flag for each chunk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "fmt/png_chunks.h"
#include "support.h"

using namespace std::literals;
using namespace test_support;

namespace {

// A minimal file: the signature, a 2 x 2 IHDR, its IDAT and IEND. It is used wherever any valid
// PNG will do.
Bytes small_png() { return png_file({ihdr_chunk(2, 2), idat_2x2_chunk(), iend_chunk()}); }

// A failed parse is recorded as a test failure, yet an empty PngChunks is returned so the
// following expectations still run.
PngChunks parsed(const Bytes& data) {
    auto png = parse_png_chunks(data);
    EXPECT_TRUE(png.has_value());
    return png ? std::move(*png) : PngChunks{};
}

// The chunk type is four bytes with no terminator, so its length is given explicitly.
std::string type_of(const PngChunk& chunk) { return std::string(chunk.type.data(), 4); }

// The data packed by zlib itself at its best compression.
Bytes deflated(const Bytes& data) {
    // compressBound is zlib's worst case for this input, so compress2 cannot run out of room;
    // afterwards size holds the length actually written.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// The zlib stream inflated by zlib itself; nothing when it does not end cleanly.
std::optional<Bytes> inflated(const Bytes& stream, std::size_t size) {
    // The buffer is as large as the expected result. uncompress fails on more output than that, on
    // a corrupt or cut stream, and on a bad checksum, so any of these gives nothing.
    Bytes out(size);
    uLongf length = static_cast<uLongf>(size);
    if (uncompress(out.data(), &length, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) return std::nullopt;
    out.resize(length);
    return out;
}

// A zlib stream that inflates to `count` zero bytes and stays small: sync-flushed deflate blocks of
// 1 MiB of zeros (each refers back only to zeros, so any number of them may follow each other),
// one block for the rest, a final empty block and the checksum.
Bytes zero_stream(std::size_t count) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    const Bytes zeros(MIB, 0);
    // Compresses the first n zeros as one zlib stream at level 1. Z_SYNC_FLUSH ends the output on
    // a byte boundary without a final block, so pieces can be joined back to back into one deflate
    // stream.
    const auto block = [&](std::size_t n) {
        z_stream zs{};
        EXPECT_EQ(deflateInit(&zs, 1), Z_OK);
        // 4096 bytes beyond the input leave room for the flush even if the zeros did not shrink.
        Bytes out(n + 4096);
        zs.next_in = const_cast<Bytef*>(zeros.data());
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(zs.avail_in, 0u);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return Bytes(out.begin() + 2, out.end());  // without the zlib header
    };
    // The 1 MiB block is compressed once and then copied as often as needed, so even a large count
    // costs one compression.
    const Bytes whole = block(MIB);
    // A single zlib header stands in for the headers dropped from each block, so the joined pieces
    // form one stream.
    Bytes stream = {0x78, 0x01};
    stream.reserve(2 + (count / MIB + 1) * whole.size() + 64);
    // Adler-32 covers the inflated bytes, so it is fed the same zeros once per copied block and
    // once for the rest.
    uLong adler = adler32(0, nullptr, 0);
    for (std::size_t i = 0; i < count / MIB; ++i) {
        stream.insert(stream.end(), whole.begin(), whole.end());
        adler = adler32(adler, zeros.data(), static_cast<uInt>(MIB));
    }
    if (const std::size_t rest = count % MIB; rest != 0) {
        const Bytes last = block(rest);
        stream.insert(stream.end(), last.begin(), last.end());
        adler = adler32(adler, zeros.data(), static_cast<uInt>(rest));
    }
    return concat({stream, {0x03, 0x00}, be32(static_cast<std::uint32_t>(adler))});
}

// How many bytes zlib itself inflates the stream to; 0 when it does not end cleanly.
std::uint64_t zlib_inflated_size(const Bytes& stream) {
    // Output goes into a 64 KiB buffer that is overwritten on each pass, so even a very large
    // stream needs little memory. The loop stops on Z_STREAM_END, on an error, or on Z_BUF_ERROR
    // when the input runs out, and only Z_STREAM_END yields a size.
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = const_cast<Bytef*>(stream.data());
    zs.avail_in = static_cast<uInt>(stream.size());
    Bytes sink(1 << 16);
    int status = Z_OK;
    while (status == Z_OK) {
        zs.next_out = sink.data();
        zs.avail_out = static_cast<uInt>(sink.size());
        status = inflate(&zs, Z_NO_FLUSH);
    }
    const std::uint64_t total = zs.total_out;
    inflateEnd(&zs);
    return status == Z_STREAM_END ? total : 0;
}

// Wraps the given iCCP chunk data in a small parsed file and reads back its profile.
std::optional<Bytes> profile_of(const Bytes& iccp_data) {
    return png_icc_profile(parsed(png_file({ihdr_chunk(2, 2), png_chunk("iCCP", iccp_data), iend_chunk()})));
}

}  // namespace

// ---- chunks and their CRC -------------------------------------------------------------------------

TEST(PngChunkCrc, IsTheCrcOfTypeAndData) {
    EXPECT_EQ(png_chunk_crc("IEND", {}), 0xAE426082u);  // the CRC every PNG file ends with
    // The CRC covers the four type bytes followed by the data, not the length. It is checked
    // against crc32_of for empty, one-byte, short and 5000-byte data.
    for (const Bytes& data : {Bytes{}, pattern(1, 1), pattern(13, 2), pattern(5000, 3)}) {
        SCOPED_TRACE(data.size());
        EXPECT_EQ(png_chunk_crc("tEXt", data), crc32_of({bytes_of("tEXt"), data}));
    }
}

TEST(PutPngChunk, AppendsLengthTypeDataAndCrc) {
    // The buffer already holds three bytes, which must survive: chunks are appended after them.
    Bytes out = {1, 2, 3};
    put_png_chunk(out, "eXIf", camera_exif(6));
    put_png_chunk(out, "IEND", {});
    EXPECT_EQ(out, concat({{1, 2, 3}, png_chunk("eXIf", camera_exif(6)), iend_chunk()}));
}

TEST(IsPngFile, NeedsTheWholeSignature) {
    EXPECT_EQ(Bytes(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end()), png_signature());
    EXPECT_TRUE(is_png_file(png_signature()));
    EXPECT_TRUE(is_png_file(small_png()));
    Bytes changed = small_png();
    // Byte 4 lies inside the eight-byte signature, so changing that one byte is enough to refuse
    // the file.
    changed[4] = '\n';
    EXPECT_FALSE(is_png_file(changed));
    const Bytes signature = png_signature();
    // Seven bytes of signature are not enough.
    EXPECT_FALSE(is_png_file(Bytes(signature.begin(), signature.end() - 1)));
    EXPECT_FALSE(is_png_file(jpeg_file({jfif_segment()})));
    EXPECT_FALSE(is_png_file({}));
}

TEST(ParsePngChunks, ReadsEveryChunkAndKeepsWhatFollowsTheEnd) {
    // The last byte of the stored CRC is flipped. Parsing does not reject the chunk; it keeps the
    // stored value, read big-endian from the chunk's last four bytes.
    Bytes bad_crc = png_chunk("tEXt", bytes_of("Comment\0kept as stored"sv));
    bad_crc.back() ^= 0xFF;
    const Bytes trailer = bytes_of("appended after IEND");
    const Bytes file = concat({png_file({ihdr_chunk(2, 2), bad_crc, idat_2x2_chunk(), iend_chunk()}), trailer});
    const PngChunks png = parsed(file);
    ASSERT_EQ(png.chunks.size(), 4u);
    EXPECT_EQ(type_of(png.chunks[0]), "IHDR");
    EXPECT_EQ(type_of(png.chunks[1]), "tEXt");
    EXPECT_EQ(Bytes(png.chunks[1].data.begin(), png.chunks[1].data.end()), bytes_of("Comment\0kept as stored"sv));
    EXPECT_EQ(png.chunks[1].crc, (std::uint32_t{bad_crc[bad_crc.size() - 4]} << 24 |
                                  std::uint32_t{bad_crc[bad_crc.size() - 3]} << 16 |
                                  std::uint32_t{bad_crc[bad_crc.size() - 2]} << 8 | bad_crc.back()));
    EXPECT_EQ(type_of(png.chunks[3]), "IEND");
    // Bytes after IEND become the tail rather than being read as chunks.
    EXPECT_EQ(Bytes(png.tail.begin(), png.tail.end()), trailer);
    // Written back byte for byte, a wrong stored CRC included.
    EXPECT_EQ(write_png_chunks(png), file);

    // Without IEND the chunks run to the end of the data.
    const Bytes open_end = png_file({ihdr_chunk(2, 2), idat_2x2_chunk()});
    const PngChunks unterminated = parsed(open_end);
    EXPECT_EQ(unterminated.chunks.size(), 2u);
    EXPECT_TRUE(unterminated.tail.empty());
    EXPECT_EQ(write_png_chunks(unterminated), open_end);
}

TEST(ParsePngChunks, BrokenStructuresGiveNothing) {
    struct Case {
        const char* name;
        Bytes data;
    };
    // 0x80000000 is refused as a length even with data after it. The five bytes after a whole
    // chunk cannot hold an eight-byte length and type. A signature with no chunk after it is
    // refused too.
    const Case cases[] = {
        {"chunk length past the end", concat({png_signature(), ihdr_chunk(2, 2), be32(5000), bytes_of("eXIf"), camera_exif(6)})},
        {"chunk length above 2^31", concat({png_signature(), ihdr_chunk(2, 2), be32(0x80000000u), bytes_of("eXIf"), Bytes(20, 0)})},
        {"cut inside a chunk header", concat({png_signature(), iccp_chunk(icc_profile()), Bytes(5, 0)})},
        {"signature only", png_signature()},
        {"not PNG", jpeg_file({jfif_segment()})},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_png_chunks(c.data));
    }
}

TEST(ParsePngChunks, EveryPrefixEitherEndsOnAChunkOrIsRefused) {
    const Bytes file = png_file({ihdr_chunk(2, 2), iccp_chunk(icc_profile()), png_chunk("eXIf", camera_exif(6)),
                                 idat_2x2_chunk(), iend_chunk()});
    // Walks the built file from the end of the eight-byte signature, reading each big-endian
    // length and adding twelve bytes for length, type and CRC to reach the next chunk.
    std::vector<std::size_t> ends;  // where each chunk ends
    for (std::size_t pos = 8; pos < file.size();) {
        const std::size_t length = std::size_t{file[pos]} << 24 | std::size_t{file[pos + 1]} << 16 |
                                   std::size_t{file[pos + 2]} << 8 | file[pos + 3];
        pos += 12 + length;
        ends.push_back(pos);
    }
    for (std::size_t n = 0; n <= file.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes prefix(file.begin(), file.begin() + std::ptrdiff_t(n));
        const auto png = parse_png_chunks(prefix);
        // A prefix is accepted only where a chunk ends. The bare signature, at 8, is not such an
        // end and is refused, like any cut inside a chunk.
        ASSERT_EQ(png.has_value(), std::find(ends.begin(), ends.end(), n) != ends.end());
        if (png) {
            EXPECT_EQ(write_png_chunks(*png), prefix);
        }
    }
}

// ---- reading metadata -----------------------------------------------------------------------------

TEST(PngExifBlock, TakesTheFirstExifChunk) {
    const Bytes first = camera_exif(6);
    // Of two eXIf chunks the first is taken.
    EXPECT_EQ(png_exif_block(parsed(png_file({ihdr_chunk(2, 2), png_chunk("eXIf", first),
                                              png_chunk("eXIf", camera_exif(3)), iend_chunk()}))),
              first);
    // An empty eXIf chunk gives an empty block, which differs from no block.
    EXPECT_EQ(png_exif_block(parsed(png_file({ihdr_chunk(2, 2), png_chunk("eXIf", {}), iend_chunk()}))), Bytes{});
    // Chunk types match case by case, so "exif" is not eXIf.
    EXPECT_FALSE(png_exif_block(parsed(png_file({ihdr_chunk(2, 2), png_chunk("exif", first), iend_chunk()}))));
    EXPECT_FALSE(png_exif_block(parsed(small_png())));
}

TEST(PngIccProfile, InflatesTheFirstIccpChunk) {
    const Bytes profile = pattern(10000, 3);
    // After the name's terminator come a compression method byte of 0 and the zlib stream; zlib's
    // own output and the zlib_pack helper's are both accepted.
    EXPECT_EQ(profile_of(concat({bytes_of("name\0\0"sv), deflated(profile)})), profile);
    EXPECT_EQ(profile_of(concat({bytes_of("name\0\0"sv), zlib_pack(profile)})), profile);
    // The profile name may be empty; bytes after the stream are ignored.
    EXPECT_EQ(profile_of(concat({bytes_of("\0\0"sv), deflated(profile), bytes_of("trailing")})), profile);
    // Only the first iCCP chunk is read.
    const Bytes two = png_file({ihdr_chunk(2, 2), iccp_chunk(icc_profile()), iccp_chunk(profile), iend_chunk()});
    EXPECT_EQ(png_icc_profile(parsed(two)), icc_profile());
    EXPECT_FALSE(png_icc_profile(parsed(small_png())));
}

TEST(PngIccProfile, MalformedChunksGiveNoProfile) {
    const Bytes packed = deflated(icc_profile());
    // Dropping the last six bytes removes the four-byte Adler-32 and part of the deflate data.
    const Bytes truncated(packed.begin(), packed.end() - 6);
    Bytes bad_sum = packed;
    // Flipping one bit of the last byte breaks only the checksum, so the inflater must check it.
    bad_sum.back() ^= 0x01;
    Bytes corrupt = packed;
    corrupt[5] ^= 0xFF;
    corrupt[6] ^= 0x55;
    struct Case {
        const char* name;
        Bytes chunks;
    };
    // The last case shows that a malformed first iCCP chunk spoils the result even though a good
    // one follows.
    const Case cases[] = {
        {"no zero after the name", png_chunk("iCCP", bytes_of("name"))},
        {"nothing after the name", png_chunk("iCCP", bytes_of("name\0"sv))},
        {"compression method 1", png_chunk("iCCP", concat({bytes_of("name\0\1"sv), packed}))},
        {"empty stream", png_chunk("iCCP", bytes_of("name\0\0"sv))},
        {"not zlib", png_chunk("iCCP", concat({bytes_of("name\0\0"sv), bytes_of("plain text, not deflated")}))},
        {"truncated stream", png_chunk("iCCP", concat({bytes_of("name\0\0"sv), truncated}))},
        {"wrong checksum", png_chunk("iCCP", concat({bytes_of("name\0\0"sv), bad_sum}))},
        {"corrupt stream", png_chunk("iCCP", concat({bytes_of("name\0\0"sv), corrupt}))},
        {"empty profile", iccp_chunk({})},
        {"malformed first, good second", concat({png_chunk("iCCP", bytes_of("x")), iccp_chunk(icc_profile())})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = concat({png_signature(), ihdr_chunk(2, 2), c.chunks, iend_chunk()});
        EXPECT_FALSE(png_icc_profile(parsed(file)));
    }
}

// A small chunk that inflates past the limit is refused before the profile is held in memory; a
// profile of exactly the limit is still read.
TEST(PngIccProfile, InflatingStopsAtTheBombLimit) {
    const Bytes at_limit = zero_stream(ICC_INFLATE_LIMIT);
    const Bytes past_limit = zero_stream(ICC_INFLATE_LIMIT + 1);
    // Both streams stay under 1 MiB, so the refusal must come from the size they inflate to, not
    // from the chunk size.
    ASSERT_LT(past_limit.size(), std::size_t{1} << 20);
    // Both streams are sound: zlib itself inflates all of them and checks the sum.
    ASSERT_EQ(zlib_inflated_size(at_limit), ICC_INFLATE_LIMIT);
    ASSERT_EQ(zlib_inflated_size(past_limit), ICC_INFLATE_LIMIT + 1);

    // One byte past the limit gives no profile at all rather than a cut one.
    EXPECT_FALSE(profile_of(concat({bytes_of("bomb\0\0"sv), past_limit})));
    const auto profile = profile_of(concat({bytes_of("limit\0\0"sv), at_limit}));
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->size(), ICC_INFLATE_LIMIT);
    EXPECT_EQ(std::count(profile->begin(), profile->end(), 0), static_cast<std::ptrdiff_t>(ICC_INFLATE_LIMIT));
}

// ---- writing metadata -----------------------------------------------------------------------------

TEST(SetPngIccProfile, ReplacesEveryIccpChunkByOneAfterIhdr) {
    const Bytes text = png_chunk("tEXt", bytes_of("Software\0x"sv));
    const Bytes file = png_file({ihdr_chunk(2, 2), text, iccp_chunk(bytes_of("old")), idat_2x2_chunk(),
                                 iccp_chunk(bytes_of("another")), iend_chunk()});
    PngChunks png = parsed(file);
    ASSERT_TRUE(set_png_icc_profile(png, icc_profile()));
    const Bytes result = write_png_chunks(png);
    const auto chunks = read_png_chunks(result);
    // The old iCCP chunks after tEXt and after IDAT are both gone, and the new one sits directly
    // after IHDR.
    ASSERT_EQ(chunk_types(chunks), (std::vector<std::string>{"IHDR", "iCCP", "tEXt", "IDAT", "IEND"}));
    for (const auto& c : chunks) EXPECT_TRUE(c.crc_ok) << c.type;
    // Name "icc", its terminator, method 0, then a zlib stream of the profile.
    const Bytes& data = chunks[1].data;
    ASSERT_GT(data.size(), 5u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 5), bytes_of("icc\0\0"sv));
    EXPECT_EQ(inflated(Bytes(data.begin() + 5, data.end()), icc_profile().size()), icc_profile());
    // Every other chunk is carried byte for byte.
    EXPECT_EQ(result, png_file({ihdr_chunk(2, 2), png_chunk("iCCP", data), text, idat_2x2_chunk(), iend_chunk()}));
    EXPECT_EQ(png_icc_profile(parsed(result)), icc_profile());
}

TEST(SetPngIccProfile, NeedsAnIhdrChunk) {
    const Bytes file = png_file({idat_2x2_chunk(), iend_chunk()});
    PngChunks png = parsed(file);
    // Without IHDR there is no place for the chunk, so the set fails and the file writes back
    // unchanged.
    EXPECT_FALSE(set_png_icc_profile(png, icc_profile()));
    EXPECT_EQ(write_png_chunks(png), file);
}

TEST(SetPngExifBlock, ReplacesEveryExifChunkByOneBeforeTheLastChunk) {
    const Bytes trailer = bytes_of("appended after IEND");
    const Bytes file = concat({png_file({ihdr_chunk(2, 2), png_chunk("eXIf", exif_block(true, {})),
                                         iccp_chunk(bytes_of("old profile")), idat_2x2_chunk(),
                                         png_chunk("eXIf", camera_exif(3)), iend_chunk()}),
                               trailer});
    PngChunks png = parsed(file);
    ASSERT_TRUE(set_png_exif_block(png, camera_exif(1)));
    ASSERT_TRUE(set_png_icc_profile(png, icc_profile()));
    // The container may move: the inserted data moves with it.
    const PngChunks moved = std::move(png);
    const Bytes result = write_png_chunks(moved);
    ASSERT_GT(result.size(), trailer.size());
    // The trailer after IEND survives both sets and stays at the end.
    EXPECT_EQ(Bytes(result.end() - std::ptrdiff_t(trailer.size()), result.end()), trailer);
    const auto chunks = read_png_chunks(Bytes(result.begin(), result.end() - std::ptrdiff_t(trailer.size())));
    // Both old eXIf chunks are removed and the new one goes just before IEND, after IDAT. The new
    // iCCP follows IHDR, replacing the old one that sat after the first eXIf.
    ASSERT_EQ(chunk_types(chunks), (std::vector<std::string>{"IHDR", "iCCP", "IDAT", "eXIf", "IEND"}));
    for (const auto& c : chunks) EXPECT_TRUE(c.crc_ok) << c.type;
    EXPECT_EQ(chunks[3].data, camera_exif(1));
    const PngChunks again = parsed(result);
    EXPECT_EQ(png_exif_block(again), camera_exif(1));
    EXPECT_EQ(png_icc_profile(again), icc_profile());
}
