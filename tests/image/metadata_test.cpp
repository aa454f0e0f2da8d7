#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <jpeglib.h>
#include <spng.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <zlib.h>

#include "image/metadata.h"

using namespace std::literals;

namespace {

// ---- byte building ----

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes be16(std::uint32_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
Bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(seed + i * 7 + (i >> 8));
    return out;
}

// ---- EXIF ----

struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;  // 4 bytes, already in the block's byte order
};

Bytes u16_of(bool big, std::uint32_t v) { return big ? be16(v) : Bytes{std::uint8_t(v), std::uint8_t(v >> 8)}; }
Bytes u32_of(bool big, std::uint32_t v) { return big ? be32(v) : le32(v); }
Entry orientation(bool big, std::uint16_t v) { return {274, 3, 1, cat({u16_of(big, v), {0xAB, 0xCD}})}; }

/// A TIFF block: header, IFD0 at offset 8, then IFD1 when given.
Bytes tiff(bool big, const std::vector<Entry>& ifd0, const std::vector<Entry>& ifd1 = {}) {
    Bytes out = big ? Bytes{0x4D, 0x4D, 0x00, 0x2A} : Bytes{0x49, 0x49, 0x2A, 0x00};
    out = cat({out, u32_of(big, 8)});
    auto put_ifd = [&](const std::vector<Entry>& ifd, bool last) {
        out = cat({out, u16_of(big, std::uint32_t(ifd.size()))});
        for (const auto& e : ifd) out = cat({out, u16_of(big, e.tag), u16_of(big, e.type), u32_of(big, e.count), e.value});
        out = cat({out, u32_of(big, last ? 0 : std::uint32_t(out.size() + 4))});
    };
    put_ifd(ifd0, ifd1.empty());
    if (!ifd1.empty()) put_ifd(ifd1, true);
    return out;
}

std::size_t ifd0_value_offset(std::size_t entry) { return 8 + 2 + 12 * entry + 8; }

// ---- WebP ----

Bytes riff_chunk(std::string_view fourcc, const Bytes& payload) {
    Bytes out = cat({bytes(fourcc), le32(std::uint32_t(payload.size())), payload});
    if (payload.size() & 1) out.push_back(0);
    return out;
}

Bytes webp(const std::vector<Bytes>& chunks, std::optional<std::uint32_t> riff_size = {}) {
    Bytes body = bytes("WEBP");
    for (const auto& c : chunks) body = cat({body, c});
    return cat({bytes("RIFF"), le32(riff_size.value_or(std::uint32_t(body.size()))), body});
}

Bytes vp8_key_frame(std::uint16_t w, std::uint16_t h, std::size_t size = 30) {
    Bytes p = pattern(size, 3);
    p[0] = 0x50;  // bit 0 clear: key frame
    p[3] = 0x9D, p[4] = 0x01, p[5] = 0x2A;
    p[6] = std::uint8_t(w), p[7] = std::uint8_t(w >> 8), p[8] = std::uint8_t(h), p[9] = std::uint8_t(h >> 8);
    return p;
}

Bytes vp8x_payload(std::uint8_t flags, std::uint32_t w, std::uint32_t h) {
    --w, --h;
    return {flags, 0, 0, 0, std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16),
            std::uint8_t(h), std::uint8_t(h >> 8), std::uint8_t(h >> 16)};
}

std::vector<std::string> fourccs(const std::vector<RiffChunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.emplace_back(c.fourcc.data(), 4);
    return out;
}

const RiffChunk* find_chunk(const std::vector<RiffChunk>& chunks, std::string_view name) {
    for (const auto& c : chunks)
        if (std::string_view(c.fourcc.data(), 4) == name) return &c;
    return nullptr;
}

std::uint32_t canvas_width(const RiffChunk& vp8x) {
    return 1 + (vp8x.payload[4] | vp8x.payload[5] << 8 | vp8x.payload[6] << 16);
}
std::uint32_t canvas_height(const RiffChunk& vp8x) {
    return 1 + (vp8x.payload[7] | vp8x.payload[8] << 8 | vp8x.payload[9] << 16);
}

// ---- JPEG ----

Bytes segment(std::uint8_t marker, const Bytes& contents) {
    return cat({{0xFF, marker}, be16(std::uint32_t(contents.size() + 2)), contents});
}

Bytes app1_exif(const Bytes& block) { return segment(0xE1, cat({bytes("Exif\0\0"sv), block})); }

Bytes app2_icc(std::uint8_t seq, std::uint8_t count, const Bytes& part) {
    return segment(0xE2, cat({bytes("ICC_PROFILE\0"sv), {seq, count}, part}));
}

const Bytes kJfif = segment(0xE0, cat({bytes("JFIF\0"sv), {1, 1, 0, 0, 1, 0, 1, 0, 0}}));
const Bytes kDqt0 = segment(0xDB, cat({{0x00}, Bytes(64, 1)}));
const Bytes kDqt1 = segment(0xDB, cat({{0x01}, Bytes(64, 2)}));
const Bytes kSof2 = segment(0xC2, {8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
const Bytes kDht = segment(0xC4, cat({{0x00}, Bytes(16, 0), {}}));
// SOS, entropy-coded bytes with a stuffed FF 00 and a restart marker, EOI: kept byte for byte.
const Bytes kScan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0xFF, 0x00, 0x34,
                     0xFF, 0xD0, 0x56, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xD9};

Bytes jpeg(std::initializer_list<Bytes> segments) {
    Bytes out = {0xFF, 0xD8};
    for (const auto& s : segments) out = cat({out, s});
    return cat({out, kScan});
}

struct Seg {
    std::uint8_t marker;
    Bytes contents;
};

/// The segments between SOI and SOS, read independently of the code under test.
std::vector<Seg> jpeg_segments(const Bytes& d, std::size_t* sos = nullptr) {
    std::vector<Seg> out;
    std::size_t pos = 2;
    while (pos + 4 <= d.size() && d[pos] == 0xFF && d[pos + 1] != 0xDA) {
        const std::size_t len = std::size_t(d[pos + 2]) << 8 | d[pos + 3];
        if (pos + 2 + len > d.size()) return {};
        out.push_back({d[pos + 1], Bytes(d.begin() + pos + 4, d.begin() + pos + 2 + len)});
        pos += 2 + len;
    }
    if (sos) *sos = pos;
    return out;
}

// ---- PNG ----

Bytes png_chunk(std::string_view type, const Bytes& data) {
    const Bytes t = bytes(type);
    uLong crc = crc32(0, t.data(), 4);
    crc = crc32(crc, data.data(), uInt(data.size()));
    return cat({be32(std::uint32_t(data.size())), t, data, be32(std::uint32_t(crc))});
}

Bytes zlib_pack(const Bytes& data) {
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), uLong(data.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

Bytes iccp(const Bytes& profile) {
    return png_chunk("iCCP", cat({bytes("Photo profile"), {0, 0}, zlib_pack(profile)}));
}

const Bytes kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// A real 2x2 RGB image.
const Bytes kIhdr = png_chunk("IHDR", {0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0, 0, 0});
const Bytes kIdat = png_chunk("IDAT", zlib_pack({0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 9, 9, 9}));
const Bytes kIend = png_chunk("IEND", {});

Bytes png(std::initializer_list<Bytes> chunks) {
    Bytes out = kPngSignature;
    for (const auto& c : chunks) out = cat({out, c});
    return out;
}

struct Chunk {
    std::string type;
    Bytes data;
    bool crc_ok;
};

std::vector<Chunk> png_chunks(const Bytes& d) {
    std::vector<Chunk> out;
    std::size_t pos = 8;
    while (pos + 12 <= d.size()) {
        const std::size_t len = std::size_t(d[pos]) << 24 | d[pos + 1] << 16 | d[pos + 2] << 8 | d[pos + 3];
        if (pos + 12 + len > d.size()) return {};
        Bytes data(d.begin() + pos + 8, d.begin() + pos + 8 + len);
        const Bytes whole(d.begin() + pos, d.begin() + pos + 12 + len);
        out.push_back({std::string(d.begin() + pos + 4, d.begin() + pos + 8), data,
                       png_chunk(std::string(d.begin() + pos + 4, d.begin() + pos + 8), data) == whole});
        pos += 12 + len;
    }
    return out;
}

std::vector<std::string> types(const std::vector<Chunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.type);
    return out;
}

// ---- shared fixtures ----

const Bytes kIcc = pattern(300, 11);

Bytes exif_orientation6() { return tiff(false, {{256, 3, 1, {8, 0, 0, 0}}, orientation(false, 6)}); }

Bytes exif_orientation1() {
    Bytes b = exif_orientation6();
    b[ifd0_value_offset(1)] = 1;
    return b;
}

Bytes jpeg_source() {
    return jpeg({kJfif, app1_exif(exif_orientation6()), app2_icc(1, 1, kIcc), kDqt0, kSof2, kDht});
}

const Bytes kWebpOutput = webp({riff_chunk("VP8 ", vp8_key_frame(5, 3))});

std::vector<RiffChunk> transfer_to_webp(const Bytes& source, const Bytes& output = kWebpOutput) {
    const auto result = transfer_metadata(source, output);
    if (!result) return {};
    auto chunks = parse_webp_chunks(*result);
    return chunks ? *chunks : std::vector<RiffChunk>{};
}

// ---- real codecs ----

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jpeg_error_jump(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

Bytes encode_real_jpeg() {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_jump;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = 16;
    cinfo.image_height = 8;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    const Bytes row = pattern(16 * 3, 40);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = const_cast<JSAMPROW>(row.data());
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

struct JpegRead {
    bool decoded = false;
    Bytes icc;
    Bytes app1;
};

/// Decodes the whole JPEG with libjpeg and collects its ICC profile and first APP1 contents.
JpegRead read_real_jpeg(const Bytes& data) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_jump;
    JpegRead read;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return {};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    JOCTET* icc = nullptr;
    unsigned int icc_len = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &icc_len)) {
        read.icc.assign(icc, icc + icc_len);
        std::free(icc);
    }
    for (auto* m = cinfo.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && read.app1.empty()) read.app1.assign(m->data, m->data + m->data_length);
    jpeg_start_decompress(&cinfo);
    Bytes row(cinfo.output_width * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    read.decoded = true;
    return read;
}

Bytes webp_encoded(bool lossless, bool alpha) {
    Bytes rgba = pattern(7 * 5 * 4, 1);
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = alpha ? std::uint8_t(i * 5) : 255;
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    if (lossless)
        size = WebPEncodeLosslessRGBA(rgba.data(), 7, 5, 7 * 4, &out);
    else if (alpha)
        size = WebPEncodeRGBA(rgba.data(), 7, 5, 7 * 4, 80, &out);
    else {
        Bytes rgb;
        for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
        size = WebPEncodeRGB(rgb.data(), 7, 5, 7 * 3, 80, &out);
    }
    Bytes result(out, out + size);
    WebPFree(out);
    return result;
}

Bytes webp_pixels(const Bytes& file) {
    int w = 0, h = 0;
    std::uint8_t* px = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
    if (!px) return {};
    Bytes out(px, px + std::size_t(w) * h * 4);
    WebPFree(px);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(MetadataExifPayload, AcceptsOnlyTiffHeadersAfterOnePrefix) {
    const Bytes mm = tiff(true, {});
    const Bytes ii = tiff(false, {});
    struct Case {
        const char* name;
        Bytes input;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"prefix then MM", cat({bytes("Exif\0\0"sv), mm}), mm},
        {"bare II", ii, ii},
        {"bare 8-byte II header", {0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0}, Bytes{0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0}},
        {"prefix twice", cat({bytes("Exif\0\0Exif\0\0"sv), mm}), std::nullopt},
        {"7-byte II", {0x49, 0x49, 0x2A, 0x00, 8, 0, 0}, std::nullopt},
        {"prefix then 7 bytes", cat({bytes("Exif\0\0"sv), {0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0}}), std::nullopt},
        {"wrong magic order", {0x49, 0x49, 0x00, 0x2A, 8, 0, 0, 0}, std::nullopt},
        {"prefix without zeros", cat({bytes("Exif  "), ii}), std::nullopt},
        {"just the prefix", bytes("Exif\0\0"sv), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exif_payload(c.input), c.expected);
    }
}

TEST(MetadataWebpChunks, LimitIsTheSmallerOfRiffSizeAndData) {
    const Bytes a = riff_chunk("AAAA", pattern(4, 1));
    const Bytes odd = riff_chunk("ODD ", pattern(3, 2));  // padded to 4
    const Bytes b = riff_chunk("BBBB", pattern(6, 3));
    struct Case {
        const char* name;
        Bytes data;
        std::optional<std::vector<std::string>> expected;
    };
    std::vector<Case> cases = {
        {"size field larger than the data", webp({a, odd, b}, 1000), {{"AAAA", "ODD ", "BBBB"}}},
        {"size field ends after the first chunk", cat({webp({a}), b}), {{"AAAA"}}},
        {"chunk starts inside the limit and runs past it", cat({webp({a}, 4 + 12 + 8 + 2), b}), std::nullopt},
        {"later chunk runs past the data", cat({webp({a}, 1000), bytes("BBBB"), le32(100), Bytes(10, 0)}), std::nullopt},
        {"odd chunk ends exactly at the limit", webp({a, cat({bytes("ODD "), le32(3), pattern(3, 2)})}),
         {{"AAAA", "ODD "}}},
        {"size field below 4", webp({a, b}, 3), std::nullopt},
        {"less than 20 bytes inside the limit", webp({a, b}, 11), std::nullopt},
        {"wrong form type", cat({bytes("RIFF"), le32(20), bytes("WAVE"), a, b}), std::nullopt},
        {"wrong magic", cat({bytes("RIFX"), le32(20), bytes("WEBP"), a, b}), std::nullopt},
        {"only the header", bytes("RIFF\x04\0\0\0WEBP"sv), std::nullopt},
        {"too short", bytes("RIFF"), std::nullopt},
    };
    for (std::size_t extra = 1; extra <= 7; ++extra) {
        Bytes data = cat({webp({a, odd}), Bytes(extra, 0x77)});
        cases.push_back({"trailing bytes inside the limit", webp({a, odd, Bytes(extra, 0x77)}), {{"AAAA", "ODD "}}});
        cases.push_back({"trailing bytes past the size field", data, {{"AAAA", "ODD "}}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_webp_chunks(c.data);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(fourccs(*got), *c.expected);
        }
    }
    // Payloads come without length field and pad byte.
    const auto got = parse_webp_chunks(webp({a, odd, b}));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[1].payload, pattern(3, 2));
    EXPECT_EQ((*got)[2].payload, pattern(6, 3));
}

TEST(MetadataWebpRebuild, JpegSourceIntoLossyWebpWithoutAlpha) {
    const auto chunks = transfer_to_webp(jpeg_source());
    ASSERT_EQ(fourccs(chunks), (std::vector<std::string>{"VP8X", "ICCP", "VP8 ", "EXIF"}));
    EXPECT_EQ(chunks[0].payload, vp8x_payload(0x28, 5, 3));
    EXPECT_EQ(chunks[1].payload, kIcc);
    EXPECT_EQ(chunks[2].payload, vp8_key_frame(5, 3));
    EXPECT_EQ(chunks[3].payload, exif_orientation1());
}

TEST(MetadataWebpRebuild, LossyWebpWithAlphaKeepsTheOldCanvas) {
    const Bytes alph = pattern(9, 5);
    const Bytes output = webp({riff_chunk("VP8X", vp8x_payload(0x10, 300, 200)), riff_chunk("ALPH", alph),
                               riff_chunk("VP8 ", vp8_key_frame(5, 3))});
    const auto chunks = transfer_to_webp(jpeg_source(), output);
    ASSERT_EQ(fourccs(chunks), (std::vector<std::string>{"VP8X", "ICCP", "ALPH", "VP8 ", "EXIF"}));
    EXPECT_EQ(chunks[0].payload, vp8x_payload(0x38, 300, 200));
    EXPECT_EQ(chunks[2].payload, alph);
    EXPECT_EQ(chunks[4].payload, exif_orientation1());
}

TEST(MetadataWebpRebuild, ByteCountOfTheRebuiltFile) {
    const Bytes icc = {1, 2, 3, 4, 5};
    const Bytes exif = {0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0};  // IFD0 beyond the block: carried as is
    const Bytes source = webp({riff_chunk("ICCP", icc), riff_chunk("EXIF", exif), riff_chunk("VP8 ", vp8_key_frame(9, 9))});
    const Bytes frame = vp8_key_frame(640, 480);
    const auto result = transfer_metadata(source, webp({riff_chunk("VP8 ", frame)}));
    ASSERT_TRUE(result);
    const Bytes expected = cat({bytes("RIFF"), le32(90), bytes("WEBP"), bytes("VP8X"), le32(10), vp8x_payload(0x28, 640, 480),
                                bytes("ICCP"), le32(5), icc, {0}, bytes("VP8 "), le32(30), frame, bytes("EXIF"),
                                le32(8), exif});
    EXPECT_EQ(result->size(), 98u);
    EXPECT_EQ(*result, expected);
}

TEST(MetadataWebpRebuild, ChunkOrderFlagsAndSetAsideXmp) {
    const Bytes xmp1 = bytes("<x:xmpmeta/>");
    const Bytes xmp2 = bytes("second");
    const Bytes other = pattern(5, 9);
    const Bytes output = webp({riff_chunk("VP8X", vp8x_payload(0x00, 5, 3)), riff_chunk("ICCP", bytes("old")),
                               riff_chunk("XMP ", xmp1), riff_chunk("VP8 ", vp8_key_frame(5, 3)),
                               riff_chunk("EXIF", bytes("old exif")), riff_chunk("abcd", other), riff_chunk("XMP ", xmp2)});
    const auto chunks = transfer_to_webp(jpeg_source(), output);
    ASSERT_EQ(fourccs(chunks), (std::vector<std::string>{"VP8X", "ICCP", "VP8 ", "abcd", "EXIF", "XMP ", "XMP "}));
    EXPECT_EQ(chunks[0].payload[0], 0x2C);
    EXPECT_EQ(chunks[1].payload, kIcc);
    EXPECT_EQ(chunks[3].payload, other);
    EXPECT_EQ(chunks[5].payload, xmp1);
    EXPECT_EQ(chunks[6].payload, xmp2);
}

TEST(MetadataWebpRebuild, CanvasAndAlphaFromEachSource) {
    auto vp8l = [](std::uint32_t w, std::uint32_t h, bool alpha) {
        const std::uint32_t v = (w - 1) | (h - 1) << 14 | std::uint32_t(alpha) << 28;
        return cat({{0x2F}, le32(v), pattern(6, 1)});
    };
    Bytes inter_frame = vp8_key_frame(5, 3);
    inter_frame[0] |= 1;
    Bytes bad_start = vp8_key_frame(5, 3);
    bad_start[4] = 0x02;
    Bytes short_frame = vp8_key_frame(5, 3);
    short_frame.resize(9);
    struct Case {
        const char* name;
        Bytes output;
        std::optional<std::array<std::uint32_t, 3>> expected;  // flags, width, height
    };
    const Case cases[] = {
        {"VP8L without alpha", webp({riff_chunk("VP8L", vp8l(16383, 2, false))}), {{0x28, 16383, 2}}},
        {"VP8L with alpha", webp({riff_chunk("VP8L", vp8l(7, 5, true))}), {{0x38, 7, 5}}},
        {"old VP8X alpha flag", webp({riff_chunk("VP8X", vp8x_payload(0x10, 4, 4)), riff_chunk("VP8 ", vp8_key_frame(4, 4))}),
         {{0x38, 4, 4}}},
        {"short VP8X falls back to the key frame",
         webp({riff_chunk("VP8X", {0x10, 0, 0, 0}), riff_chunk("VP8 ", vp8_key_frame(12, 34))}), {{0x38, 12, 34}}},
        {"animation chunks", webp({riff_chunk("VP8X", vp8x_payload(2, 8, 8)), riff_chunk("ANIM", Bytes(6, 0)),
                                   riff_chunk("VP8 ", vp8_key_frame(4, 4))}),
         {{0x2A, 8, 8}}},
        {"no VP8 or VP8L chunk", webp({riff_chunk("VP8X", vp8x_payload(0, 4, 4)), riff_chunk("ALPH", Bytes(4, 0))}),
         std::nullopt},
        {"inter frame", webp({riff_chunk("VP8 ", inter_frame)}), std::nullopt},
        {"bad start code", webp({riff_chunk("VP8 ", bad_start)}), std::nullopt},
        {"zero width", webp({riff_chunk("VP8 ", vp8_key_frame(0, 3))}), std::nullopt},
        {"short key frame", webp({riff_chunk("VP8 ", short_frame)}), std::nullopt},
        {"VP8L wrong signature", webp({riff_chunk("VP8L", cat({{0x2E}, le32(0), {0}}))}), std::nullopt},
        {"RIFF size beyond the data", webp({riff_chunk("VP8 ", vp8_key_frame(5, 3))}, 200), {{0x28, 5, 3}}},
        {"chunk past the data", cat({webp({riff_chunk("VP8 ", vp8_key_frame(5, 3))}, 1000), bytes("VP8 "), le32(50)}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = transfer_to_webp(jpeg_source(), c.output);
        ASSERT_EQ(!chunks.empty(), c.expected.has_value());
        if (!c.expected) continue;
        ASSERT_EQ(fourccs(chunks)[0], "VP8X");
        EXPECT_EQ(chunks[0].payload[0], (*c.expected)[0]);
        EXPECT_EQ(canvas_width(chunks[0]), (*c.expected)[1]);
        EXPECT_EQ(canvas_height(chunks[0]), (*c.expected)[2]);
    }
}

TEST(MetadataWebpRebuild, LibwebpReadsTheRebuiltFiles) {
    struct Case {
        const char* name;
        bool lossless, alpha;
    };
    const Case cases[] = {{"lossy", false, false}, {"lossy with alpha", false, true}, {"lossless with alpha", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = webp_encoded(c.lossless, c.alpha);
        ASSERT_FALSE(encoded.empty());
        const auto result = transfer_metadata(jpeg_source(), encoded);
        ASSERT_TRUE(result);
        const WebPData data{result->data(), result->size()};
        const std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data), WebPDemuxDelete);
        ASSERT_TRUE(demux);
        const std::uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
        EXPECT_EQ(flags, ICCP_FLAG | EXIF_FLAG | (c.alpha ? std::uint32_t(ALPHA_FLAG) : 0u));
        EXPECT_EQ(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH), 7u);
        EXPECT_EQ(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT), 5u);
        WebPChunkIterator it;
        ASSERT_TRUE(WebPDemuxGetChunk(demux.get(), "ICCP", 1, &it));
        EXPECT_EQ(Bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size), kIcc);
        WebPDemuxReleaseChunkIterator(&it);
        ASSERT_TRUE(WebPDemuxGetChunk(demux.get(), "EXIF", 1, &it));
        EXPECT_EQ(Bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size), exif_orientation1());
        WebPDemuxReleaseChunkIterator(&it);
        EXPECT_EQ(webp_pixels(*result), webp_pixels(encoded));
    }
}

TEST(MetadataOrientation, OnlyTheFirstShortEntryOfIfd0IsReset) {
    const bool II = false, MM = true;
    struct Case {
        const char* name;
        Bytes exif;
        std::optional<std::size_t> changed_at;  // offset of the value bytes that become 1
        bool big;
    };
    Bytes cut = tiff(II, {{256, 3, 1, {8, 0, 0, 0}}, orientation(II, 6)});
    cut.resize(8 + 2 + 12 + 11);  // second entry cut off by the end of the block
    Bytes bad_offset = tiff(II, {orientation(II, 6)});
    bad_offset[4] = 0xF0;
    const Case cases[] = {
        {"II orientation 6", exif_orientation6(), ifd0_value_offset(1), II},
        {"MM orientation 8", tiff(MM, {orientation(MM, 8)}), ifd0_value_offset(0), MM},
        {"value already 1", tiff(MM, {orientation(MM, 1)}), ifd0_value_offset(0), MM},
        {"odd value", tiff(II, {orientation(II, 0xFFFF)}), ifd0_value_offset(0), II},
        {"LONG type", tiff(MM, {{274, 4, 1, u32_of(MM, 8)}}), std::nullopt, MM},
        {"count 2", tiff(II, {{274, 3, 2, {6, 0, 6, 0}}}), std::nullopt, II},
        {"only in IFD1", tiff(II, {{256, 3, 1, {8, 0, 0, 0}}}, {orientation(II, 6)}), std::nullopt, II},
        {"second match untouched", tiff(II, {orientation(II, 6), orientation(II, 3)}), ifd0_value_offset(0), II},
        {"entry cut off", cut, std::nullopt, II},
        {"IFD0 offset beyond the block", bad_offset, std::nullopt, II},
        {"no entries", tiff(MM, {}), std::nullopt, MM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = transfer_to_webp(webp({riff_chunk("EXIF", c.exif), riff_chunk("VP8 ", vp8_key_frame(5, 3))}));
        const RiffChunk* exif = find_chunk(chunks, "EXIF");
        ASSERT_TRUE(exif);
        Bytes expected = c.exif;
        if (c.changed_at) {
            expected[*c.changed_at] = c.big ? 0 : 1;
            expected[*c.changed_at + 1] = c.big ? 1 : 0;
        }
        EXPECT_EQ(exif->payload, expected);
    }
}

TEST(MetadataSources, WebpSourceTakesOnlyTheFirstChunkOfEachKind) {
    const Bytes frame = riff_chunk("VP8 ", vp8_key_frame(5, 3));
    const Bytes exif = exif_orientation6();
    // An empty first ICCP hides the real one.
    auto chunks = transfer_to_webp(webp({riff_chunk("ICCP", {}), riff_chunk("ICCP", kIcc), riff_chunk("EXIF", exif), frame}));
    EXPECT_EQ(fourccs(chunks), (std::vector<std::string>{"VP8X", "VP8 ", "EXIF"}));
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0].payload[0], 0x08);
    EXPECT_FALSE(transfer_metadata(webp({riff_chunk("ICCP", {}), riff_chunk("ICCP", kIcc), frame}), kWebpOutput));
    // A rejected first EXIF hides the later one; the "Exif\0\0" prefix is dropped.
    EXPECT_FALSE(transfer_metadata(webp({riff_chunk("EXIF", bytes("junk")), riff_chunk("EXIF", exif), frame}), kWebpOutput));
    chunks = transfer_to_webp(webp({riff_chunk("EXIF", cat({bytes("Exif\0\0"sv), exif})), frame}));
    ASSERT_TRUE(find_chunk(chunks, "EXIF"));
    EXPECT_EQ(find_chunk(chunks, "EXIF")->payload, exif_orientation1());
    // Chunks that do not parse: nothing, even though the metadata chunks come first.
    EXPECT_FALSE(transfer_metadata(
        cat({webp({riff_chunk("ICCP", kIcc), riff_chunk("EXIF", exif)}, 1000), bytes("VP8 "), le32(99)}), kWebpOutput));
}

TEST(MetadataSources, UnsupportedSourcesAndOutputsGiveNothing) {
    const Bytes tiff_file = cat({tiff(false, {orientation(false, 6)}), kIcc});
    const std::vector<std::pair<const char*, Bytes>> sources = {
        {"GIF", bytes("GIF89a\x01\0\x01\0\0\0\0;"sv)},
        {"TIFF", tiff_file},
        {"BMP", cat({bytes("BM"), Bytes(60, 0)})},
        {"AVIF", cat({be32(24), bytes("ftypavif"), Bytes(12, 0)})},
        {"HEIF", cat({be32(24), bytes("ftypheic"), Bytes(12, 0)})},
        {"SVG", bytes("<svg xmlns='http://www.w3.org/2000/svg'/>")},
        {"JPEG without metadata", jpeg({kJfif, kDqt0, kSof2, kDht})},
        {"PNG without metadata", png({kIhdr, kIdat, kIend})},
        {"empty", {}},
    };
    for (const auto& [name, source] : sources) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(transfer_metadata(source, kWebpOutput));
        EXPECT_FALSE(transfer_metadata(source, jpeg({kJfif, kDqt0, kSof2, kDht})));
    }
    const std::vector<std::pair<const char*, Bytes>> outputs = {
        {"TIFF", tiff_file},
        {"AVIF", cat({be32(24), bytes("ftypavif"), Bytes(12, 0)})},
        {"JPEG magic only", {0xFF, 0xD8, 0xFF, 0xE0}},
        {"PNG signature only", kPngSignature},
        {"empty", {}},
    };
    for (const auto& [name, output] : outputs) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(transfer_metadata(jpeg_source(), output));
    }
}

TEST(MetadataJpeg, SourceReadsFirstExifAndIccBySequenceNumber) {
    const Bytes xmp = segment(0xE1, bytes("http://ns.adobe.com/xap/1.0/\0<x/>"sv));
    const Bytes second_exif = tiff(true, {orientation(true, 3)});
    const Bytes source = jpeg({kJfif, xmp, app2_icc(2, 2, bytes("BBB")), app1_exif(exif_orientation6()), kDqt0,
                               app2_icc(1, 2, bytes("AAA")), app1_exif(second_exif), app2_icc(1, 2, bytes("aaa")), kSof2});
    const auto chunks = transfer_to_webp(source);
    ASSERT_TRUE(find_chunk(chunks, "ICCP") && find_chunk(chunks, "EXIF"));
    EXPECT_EQ(find_chunk(chunks, "ICCP")->payload, bytes("AAAaaaBBB"));
    EXPECT_EQ(find_chunk(chunks, "EXIF")->payload, exif_orientation1());

    // An ICC segment shorter than its 14-byte header spoils the profile; the EXIF still travels.
    const Bytes short_icc = segment(0xE2, cat({bytes("ICC_PROFILE\0"sv), {1}}));
    const auto spoiled = transfer_to_webp(jpeg({kJfif, app2_icc(1, 1, kIcc), short_icc, app1_exif(exif_orientation6()), kSof2}));
    EXPECT_EQ(fourccs(spoiled), (std::vector<std::string>{"VP8X", "VP8 ", "EXIF"}));
    // Header-only ICC segments make an empty profile, which counts as none.
    EXPECT_FALSE(transfer_metadata(jpeg({kJfif, app2_icc(1, 1, {}), kSof2}), kWebpOutput));
}

TEST(MetadataJpeg, LargeProfileSplitsIntoReversedSegmentsBeforeExif) {
    const Bytes big_icc = pattern(70000, 21);
    const Bytes exif = tiff(false, {orientation(false, 6)});
    const Bytes source = png({kIhdr, iccp(big_icc), png_chunk("eXIf", exif), kIdat, kIend});
    const Bytes output = jpeg({kJfif, kDqt0, kDqt1, app1_exif(tiff(true, {})), app2_icc(1, 1, bytes("old")), kSof2, kDht});
    const auto result = transfer_metadata(source, output);
    ASSERT_TRUE(result);
    std::size_t sos = 0;
    const auto segs = jpeg_segments(*result, &sos);
    const std::vector<std::uint8_t> markers = {0xE0, 0xDB, 0xDB, 0xE2, 0xE2, 0xE1, 0xC2, 0xC4};
    ASSERT_EQ(segs.size(), markers.size());
    for (std::size_t i = 0; i < markers.size(); ++i) EXPECT_EQ(segs[i].marker, markers[i]) << i;
    EXPECT_EQ(segs[3].contents, cat({bytes("ICC_PROFILE\0"sv), {2, 2}, Bytes(big_icc.begin() + 65519, big_icc.end())}));
    EXPECT_EQ(segs[4].contents, cat({bytes("ICC_PROFILE\0"sv), {1, 2}, Bytes(big_icc.begin(), big_icc.begin() + 65519)}));
    Bytes reset = exif;
    reset[ifd0_value_offset(0)] = 1;
    EXPECT_EQ(segs[5].contents, cat({bytes("Exif\0\0"sv), reset}));
    // The SOS, the entropy-coded data and EOI are untouched, and nothing else moved.
    EXPECT_EQ(Bytes(result->begin() + std::ptrdiff_t(sos), result->end()), kScan);
    EXPECT_EQ(Bytes(result->begin(), result->begin() + 2 + std::ptrdiff_t(kJfif.size() + 2 * kDqt0.size())),
              Bytes(output.begin(), output.begin() + 2 + std::ptrdiff_t(kJfif.size() + 2 * kDqt0.size())));
}

TEST(MetadataJpeg, RealJpegRoundTrip) {
    const Bytes encoded = encode_real_jpeg();
    ASSERT_FALSE(encoded.empty());
    const Bytes big_icc = pattern(70000, 5);
    const Bytes exif = exif_orientation6();
    const auto result = transfer_metadata(png({kIhdr, iccp(big_icc), png_chunk("eXIf", exif), kIdat, kIend}), encoded);
    ASSERT_TRUE(result);
    // libjpeg decodes the file and reassembles the profile from the reversed segments.
    const JpegRead read = read_real_jpeg(*result);
    EXPECT_TRUE(read.decoded);
    EXPECT_EQ(read.icc, big_icc);
    EXPECT_EQ(read.app1, cat({bytes("Exif\0\0"sv), exif_orientation1()}));
    // Read back through the editor: the same EXIF and ICC.
    const auto container = parse_container(*result);
    ASSERT_TRUE(container);
    EXPECT_EQ(container_icc(*container), big_icc);
    EXPECT_EQ(container_exif(*container), exif_orientation1());
    // Carrying again replaces rather than adds.
    const auto again = transfer_metadata(*result, *result);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *result);
}

TEST(MetadataJpeg, ShortHeaderKeepsInsertionsBeforeTheScan) {
    // Fewer than three segments before the scan: each new segment goes to the end of the header.
    const Bytes output = jpeg({kSof2});
    const auto result = transfer_metadata(jpeg_source(), output);
    ASSERT_TRUE(result);
    std::size_t sos = 0;
    const auto segs = jpeg_segments(*result, &sos);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].marker, 0xC2);
    EXPECT_EQ(segs[1].marker, 0xE1);
    EXPECT_EQ(segs[2].marker, 0xE2);
    EXPECT_EQ(Bytes(result->begin() + std::ptrdiff_t(sos), result->end()), kScan);
    const auto container = parse_container(*result);
    ASSERT_TRUE(container);
    EXPECT_EQ(container_icc(*container), kIcc);
    EXPECT_EQ(container_exif(*container), exif_orientation1());
}

TEST(MetadataJpeg, OversizedBlocksLeaveTheOutputAlone) {
    // One APP1 segment holds at most 65527 EXIF bytes; 255 APP2 segments at most 255 x 65519 profile bytes.
    Bytes big_exif = tiff(false, {});
    big_exif.resize(65528, 0);
    const Bytes output = jpeg({kJfif, kDqt0, kDqt1, kSof2});
    EXPECT_FALSE(transfer_metadata(webp({riff_chunk("EXIF", big_exif), riff_chunk("VP8 ", vp8_key_frame(5, 3))}), output));
    big_exif.resize(65527);
    EXPECT_TRUE(transfer_metadata(webp({riff_chunk("EXIF", big_exif), riff_chunk("VP8 ", vp8_key_frame(5, 3))}), output));
    const std::uint32_t huge = 255 * 65519 + 1;
    Bytes source = cat({bytes("RIFF"), le32(4 + 8 + huge + 1), bytes("WEBP"), bytes("ICCP"), le32(huge)});
    source.resize(source.size() + huge + 1, 7);
    EXPECT_FALSE(transfer_metadata(source, output));
}

TEST(MetadataPng, IccpSourceIntoPngOutput) {
    const Bytes source = png({kIhdr, iccp(kIcc), kIdat, kIend});
    const Bytes text = png_chunk("tEXt", bytes("Software\0x"sv));
    const Bytes output = png({kIhdr, text, kIdat, kIend});
    const auto result = transfer_metadata(source, output);
    ASSERT_TRUE(result);
    const auto chunks = png_chunks(*result);
    EXPECT_EQ(types(chunks), (std::vector<std::string>{"IHDR", "iCCP", "tEXt", "IDAT", "IEND"}));
    for (const auto& c : chunks) EXPECT_TRUE(c.crc_ok) << c.type;
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(Bytes(chunks[1].data.begin(), chunks[1].data.begin() + 5), bytes("icc\0\0"sv));
    // Every other chunk is carried byte for byte.
    EXPECT_EQ(*result, cat({kPngSignature, kIhdr, png_chunk("iCCP", chunks[1].data), text, kIdat, kIend}));

    // libspng decodes the image and reads the profile back.
    const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    ASSERT_EQ(spng_set_png_buffer(ctx.get(), result->data(), result->size()), 0);
    spng_iccp got{};
    ASSERT_EQ(spng_get_iccp(ctx.get(), &got), 0);
    EXPECT_STREQ(got.profile_name, "icc");
    EXPECT_EQ(Bytes(got.profile, got.profile + got.profile_len), kIcc);
    Bytes pixels(2 * 2 * 3);
    EXPECT_EQ(spng_decode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_RGB8, 0), 0);
}

TEST(MetadataPng, ExifReplacesOldChunksAndLandsBeforeIend) {
    const Bytes old_exif = png_chunk("eXIf", tiff(true, {}));
    const Bytes trailer = bytes("appended after IEND");
    const Bytes output = cat({png({kIhdr, old_exif, iccp(bytes("old profile")), kIdat, iccp(bytes("another")), kIend}), trailer});
    const auto result = transfer_metadata(jpeg_source(), output);
    ASSERT_TRUE(result);
    const auto chunks = png_chunks(Bytes(result->begin(), result->end() - std::ptrdiff_t(trailer.size())));
    EXPECT_EQ(types(chunks), (std::vector<std::string>{"IHDR", "iCCP", "IDAT", "eXIf", "IEND"}));
    ASSERT_EQ(chunks.size(), 5u);
    for (const auto& c : chunks) EXPECT_TRUE(c.crc_ok) << c.type;
    EXPECT_EQ(chunks[3].data, exif_orientation1());
    EXPECT_EQ(Bytes(result->end() - std::ptrdiff_t(trailer.size()), result->end()), trailer);
    // Read back through the editor.
    const auto container = parse_container(*result);
    ASSERT_TRUE(container);
    EXPECT_EQ(container_icc(*container), kIcc);
    EXPECT_EQ(container_exif(*container), exif_orientation1());
}

TEST(MetadataPng, MalformedIccpGivesNoProfile) {
    const Bytes packed = zlib_pack(kIcc);
    const Bytes truncated(packed.begin(), packed.end() - 6);
    Bytes corrupt = packed;
    corrupt[5] ^= 0xFF;
    corrupt[6] ^= 0x55;
    struct Case {
        const char* name;
        Bytes chunks;
    };
    const Case cases[] = {
        {"no zero after the name", png_chunk("iCCP", bytes("name"))},
        {"nothing after the name", png_chunk("iCCP", bytes("name\0"sv))},
        {"compression method 1", png_chunk("iCCP", cat({bytes("name\0\1"sv), packed}))},
        {"empty stream", png_chunk("iCCP", bytes("name\0\0"sv))},
        {"not zlib", png_chunk("iCCP", cat({bytes("name\0\0"sv), bytes("plain text, not deflated")}))},
        {"truncated stream", png_chunk("iCCP", cat({bytes("name\0\0"sv), truncated}))},
        {"corrupt stream", png_chunk("iCCP", cat({bytes("name\0\0"sv), corrupt}))},
        {"empty profile", iccp({})},
        {"malformed first, good second", cat({png_chunk("iCCP", bytes("x")), iccp(kIcc)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes source = cat({kPngSignature, kIhdr, c.chunks, kIdat, kIend});
        EXPECT_FALSE(transfer_metadata(source, kWebpOutput));
        // With an EXIF block beside it, only the EXIF travels.
        const Bytes with_exif = cat({kPngSignature, kIhdr, c.chunks, png_chunk("eXIf", exif_orientation6()), kIdat, kIend});
        EXPECT_EQ(fourccs(transfer_to_webp(with_exif)), (std::vector<std::string>{"VP8X", "VP8 ", "EXIF"}));
    }
}

TEST(MetadataPng, InflatedProfileIsBounded) {
    const Bytes packed = zlib_pack(pattern(10000, 3));
    EXPECT_EQ(inflate_zlib(packed, 10000), pattern(10000, 3));
    EXPECT_FALSE(inflate_zlib(packed, 9999));
    EXPECT_EQ(inflate_zlib(zlib_pack({}), 0), Bytes{});
    EXPECT_EQ(inflate_zlib(cat({packed, bytes("trailing")}), 10000), pattern(10000, 3));

    // A valid zlib stream of ICC_INFLATE_LIMIT + 1 MiB zeros: one sync-flushed block of 1 MiB zeros repeated
    // (it only refers back to zeros), a final empty block and the right checksum.
    const std::size_t mib = std::size_t{1} << 20;
    const Bytes zeros(mib, 0);
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 1), Z_OK);
    Bytes first(mib);
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = uInt(mib);
    zs.next_out = first.data();
    zs.avail_out = uInt(first.size());
    ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    first.resize(zs.total_out);
    deflateEnd(&zs);
    const std::size_t copies = ICC_INFLATE_LIMIT / mib + 1;
    uLong adler = adler32(0, nullptr, 0);
    for (std::size_t i = 0; i < copies; ++i) adler = adler32(adler, zeros.data(), uInt(mib));
    Bytes bomb = cat({bytes("bomb\0\0"sv), Bytes(first.begin(), first.begin() + 2)});
    bomb.reserve(bomb.size() + copies * (first.size() - 2) + 6);
    for (std::size_t i = 0; i < copies; ++i) bomb.insert(bomb.end(), first.begin() + 2, first.end());
    bomb = cat({bomb, {0x03, 0x00}, be32(std::uint32_t(adler))});
    // The stream is sound: zlib itself inflates all of it and checks the sum.
    z_stream check{};
    ASSERT_EQ(inflateInit(&check), Z_OK);
    check.next_in = bomb.data() + 6;
    check.avail_in = uInt(bomb.size() - 6);
    Bytes sink(1 << 16);
    int status = Z_OK;
    while (status == Z_OK) {
        check.next_out = sink.data();
        check.avail_out = uInt(sink.size());
        status = inflate(&check, Z_NO_FLUSH);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(check.total_out, copies * mib);
    inflateEnd(&check);

    EXPECT_FALSE(transfer_metadata(png({kIhdr, png_chunk("iCCP", bomb), kIdat, kIend}), kWebpOutput));
}

TEST(MetadataMalformed, BrokenContainersGiveNothing) {
    const Bytes good_jpeg = jpeg_source();
    const Bytes good_png = png({kIhdr, iccp(kIcc), png_chunk("eXIf", exif_orientation6()), kIdat, kIend});
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"JPEG segment length past the end", cat({{0xFF, 0xD8}, kJfif, {0xFF, 0xE1, 0x40, 0x00}, bytes("Exif\0\0"sv)})},
        {"JPEG segment length below 2", cat({{0xFF, 0xD8}, kJfif, {0xFF, 0xE1, 0x00, 0x01}, kScan})},
        {"JPEG ends before the scan", cat({{0xFF, 0xD8}, kJfif, app1_exif(exif_orientation6())})},
        {"JPEG garbage between segments", cat({{0xFF, 0xD8}, kJfif, {0x00}, app1_exif(exif_orientation6()), kScan})},
        {"JPEG second SOI", cat({{0xFF, 0xD8}, kJfif, {0xFF, 0xD8}, app1_exif(exif_orientation6()), kScan})},
        {"PNG chunk length past the end", cat({kPngSignature, kIhdr, be32(5000), bytes("eXIf"), exif_orientation6()})},
        {"PNG chunk length above 2^31", cat({kPngSignature, kIhdr, be32(0x80000000u), bytes("eXIf"), Bytes(20, 0)})},
        {"PNG cut inside a chunk header", cat({kPngSignature, iccp(kIcc), Bytes(5, 0)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(transfer_metadata(c.data, kWebpOutput));
        EXPECT_FALSE(transfer_metadata(good_jpeg, c.data));
        EXPECT_FALSE(transfer_metadata(good_png, c.data));
    }
    // Every prefix of a good file, on either side, is handled without reading out of bounds.
    const Bytes good_webp = webp({riff_chunk("ICCP", kIcc), riff_chunk("EXIF", exif_orientation6()),
                                  riff_chunk("VP8 ", vp8_key_frame(5, 3))});
    for (const Bytes* file : {&good_jpeg, &good_png, &good_webp}) {
        for (std::size_t n = 0; n < file->size(); ++n) {
            const Bytes prefix(file->begin(), file->begin() + std::ptrdiff_t(n));
            (void)transfer_metadata(prefix, kWebpOutput);
            (void)transfer_metadata(prefix, good_png);
            (void)transfer_metadata(good_jpeg, prefix);
            (void)parse_webp_chunks(prefix);
            (void)exif_payload(prefix);
        }
    }
}
