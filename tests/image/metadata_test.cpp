/*
 * Tests transfer_metadata, which carries the ICC profile and EXIF block of a JPEG, PNG or WebP
 * source into an already encoded JPEG, PNG or WebP output, and returns nothing when there is
 * nothing to carry or either file does not parse. Each test builds files with the test_support
 * helpers, runs the transfer and reads the result back, either with the project's own container
 * readers or with libjpeg, libspng and libwebp, to show the rebuilt file still decodes. The cases
 * cover chunk and segment order, WebP VP8X flags, the orientation reset to 1, carrier size limits,
 * the RGB-only profile rule, malformed blocks and containers, and every truncated prefix of a good
 * file. lossy_webp_output is the shared default output.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <spng.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "fmt/jpeg_segments.h"
#include "fmt/png_chunks.h"
#include "fmt/riff.h"
#include "image/metadata.h"
#include "support.h"

using namespace std::literals;
using namespace test_support;

namespace {

// Tables and a frame header but no APP1 or APP2 segment, so it serves both as a source with
// nothing to carry and as a JPEG output.
Bytes jpeg_header_without_metadata() { return jpeg_file({jfif_segment(), dqt_segment(0), sof2_segment(), dht_segment()}); }

// A camera JPEG: orientation 6 (little-endian, SHORT, count 1) and an ICC profile.
Bytes jpeg_source() {
    return jpeg_file({jfif_segment(), app1_exif(camera_exif(6)), app2_icc(1, 1, icc_profile()), dqt_segment(0), sof2_segment(),
                      dht_segment()});
}

// A plain lossy WebP holding only a 5x3 VP8 key frame and no VP8X header, so a transfer into it
// has to add one.
const Bytes lossy_webp_output = webp_file({riff_chunk("VP8 ", vp8_key_frame(5, 3))});

// The chunks of the rebuilt WebP file; empty when nothing came back.
std::vector<ReadRiffChunk> transfer_to_webp(const Bytes& source, const Bytes& output = lossy_webp_output) {
    // A falsy result means nothing was carried, which the tests see as an empty chunk list.
    const auto result = transfer_metadata(source, output);
    return result ? read_riff_chunks(*result) : std::vector<ReadRiffChunk>{};
}

// ---- real codecs ------------------------------------------------------------------------------

struct JpegError {
    // mgr must stay the first member: jpeg_error_jump casts cinfo->err, which points at mgr, back
    // to the whole JpegError to reach jump.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process, with a jump back to the setjmp in
// read_real_jpeg, so a bad file becomes a failed read.
void jpeg_error_jump(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

struct JpegRead {
    // Stays false in the value returned after a jump, which is how tests tell a failed decode from
    // a file that lacks metadata.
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
    // setjmp returns nonzero only when jpeg_error_jump fires; the decompressor is destroyed and a
    // default JpegRead, with decoded false, comes back.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return {};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    // Markers must be saved before jpeg_read_header or libjpeg drops the APP1 and APP2 bodies and
    // jpeg_read_icc_profile finds nothing; 0xFFFF keeps each segment whole.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    JOCTET* profile = nullptr;
    unsigned int profile_length = 0;
    // jpeg_read_icc_profile joins the pieces spread over several APP2 segments into one malloc'd
    // buffer, hence std::free.
    if (jpeg_read_icc_profile(&cinfo, &profile, &profile_length)) {
        read.icc.assign(profile, profile + profile_length);
        std::free(profile);
    }
    // Only the first APP1 is kept, prefix and all, which is why tests compare it with
    // exif_prefix() followed by the block.
    for (auto* m = cinfo.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && read.app1.empty()) read.app1.assign(m->data, m->data + m->data_length);
    // Reading every scanline proves the whole file decodes, not just its header; an error mid-scan
    // still jumps back.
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

// Decodes to RGBA, or returns empty on failure, so tests can compare pixels before and after a
// transfer.
Bytes webp_pixels(const Bytes& file) {
    int w = 0, h = 0;
    std::uint8_t* px = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
    if (!px) return {};
    // Casting w to size_t first makes the whole product size_t, so it cannot overflow int.
    Bytes out(px, px + std::size_t(w) * h * 4);
    WebPFree(px);
    return out;
}

// True when the bytes parse whole as the container they start like.
bool parses(const Bytes& file) {
    // Only WebP and JPEG are told by their start; anything else is tried as PNG.
    if (is_webp_file(file)) return !read_riff_chunks(file).empty();
    if (is_jpeg_file(file)) return parse_jpeg_segments(file).has_value();
    return parse_png_chunks(file).has_value();
}

}  // namespace

// ---- into WebP ----------------------------------------------------------------------------------

TEST(TransferMetadata, JpegSourceIntoLossyWebpWithoutAlpha) {
    const auto chunks = transfer_to_webp(jpeg_source());
    ASSERT_EQ(chunk_types(chunks), (std::vector<std::string>{"VP8X", "ICCP", "VP8 ", "EXIF"}));
    // 0x28 is the ICC flag 0x20 plus the EXIF flag 0x08, and the 5x3 canvas comes from the key
    // frame.
    EXPECT_EQ(chunks[0].payload, vp8x_payload(0x28, 5, 3));
    EXPECT_EQ(chunks[1].payload, icc_profile());
    EXPECT_EQ(chunks[2].payload, vp8_key_frame(5, 3));
    // The carried block reads orientation 1: the pixels are already upright.
    EXPECT_EQ(chunks[3].payload, camera_exif(1));
}

TEST(TransferMetadata, JpegSourceIntoLossyWebpWithAlpha) {
    const Bytes alph = pattern(9, 5);
    const Bytes output = webp_file({riff_chunk("VP8X", vp8x_payload(0x10, 300, 200)), riff_chunk("ALPH", alph),
                                    riff_chunk("VP8 ", vp8_key_frame(5, 3))});
    const auto chunks = transfer_to_webp(jpeg_source(), output);
    ASSERT_EQ(chunk_types(chunks), (std::vector<std::string>{"VP8X", "ICCP", "ALPH", "VP8 ", "EXIF"}));
    // 0x38 adds the alpha flag 0x10; the canvas stays 300x200 from the output's own VP8X rather
    // than the frame's 5x3.
    EXPECT_EQ(chunks[0].payload, vp8x_payload(0x38, 300, 200));
    EXPECT_EQ(chunks[2].payload, alph);
    EXPECT_EQ(chunks[4].payload, camera_exif(1));
}

TEST(TransferMetadata, LibwebpReadsTheRebuiltFiles) {
    struct Case {
        const char* name;
        bool lossless;
        std::uint8_t alpha;
    };
    // Alpha 255 gives an opaque image, so no alpha flag is expected for that case.
    const Case cases[] = {{"lossy", false, 255}, {"lossy with alpha", false, 128}, {"lossless with alpha", true, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = encoded_file(gradient_image(7, 5, c.alpha), "webp", 80, c.lossless);
        ASSERT_FALSE(encoded.empty());
        const auto result = transfer_metadata(jpeg_source(), encoded);
        ASSERT_TRUE(result);
        const WebPData data{result->data(), result->size()};
        const std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data), WebPDemuxDelete);
        ASSERT_TRUE(demux);
        const std::uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
        EXPECT_EQ(flags, ICCP_FLAG | EXIF_FLAG | (c.alpha != 255 ? std::uint32_t(ALPHA_FLAG) : 0u));
        EXPECT_EQ(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH), 7u);
        EXPECT_EQ(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT), 5u);
        WebPChunkIterator it;
        ASSERT_TRUE(WebPDemuxGetChunk(demux.get(), "ICCP", 1, &it));
        EXPECT_EQ(Bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size), icc_profile());
        WebPDemuxReleaseChunkIterator(&it);
        ASSERT_TRUE(WebPDemuxGetChunk(demux.get(), "EXIF", 1, &it));
        EXPECT_EQ(Bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size), camera_exif(1));
        WebPDemuxReleaseChunkIterator(&it);
        // The image data must come through untouched: the rebuilt file decodes to the same pixels
        // as the encoder's.
        EXPECT_EQ(webp_pixels(*result), webp_pixels(encoded));
    }
}

// ---- into JPEG and PNG ----------------------------------------------------------------------------

TEST(TransferMetadata, PngSourceIntoRealJpegRoundTrip) {
    const Bytes encoded = encoded_file(gradient_image(16, 8), "jpeg");
    ASSERT_FALSE(encoded.empty());
    // 70000 bytes exceed the 65519 one APP2 segment can hold, so the profile must be split over
    // two segments.
    Bytes big_icc = pattern(70000, 5);
    // Bytes 16 to 19 of an ICC header name the data colour space; copying them from the RGB test
    // profile makes this one RGB too.
    std::copy_n(icc_profile().begin() + 16, 4, big_icc.begin() + 16);  // an RGB profile
    const Bytes source = png_file({ihdr_chunk(2, 2), iccp_chunk(big_icc), png_chunk("eXIf", camera_exif(6)),
                                   idat_2x2_chunk(), iend_chunk()});
    const auto result = transfer_metadata(source, encoded);
    ASSERT_TRUE(result);
    // libjpeg decodes the file and reassembles the profile from its two segments.
    const JpegRead read = read_real_jpeg(*result);
    EXPECT_TRUE(read.decoded);
    EXPECT_EQ(read.icc, big_icc);
    // The source said orientation 6; the carried block says 1.
    EXPECT_EQ(read.app1, concat({exif_prefix(), camera_exif(1)}));
    // The scan is the encoder's, unchanged.
    std::size_t sos_in = 0, sos_out = 0;
    ASSERT_FALSE(read_jpeg_segments(encoded, &sos_in).empty());
    ASSERT_FALSE(read_jpeg_segments(*result, &sos_out).empty());
    EXPECT_EQ(Bytes(result->begin() + std::ptrdiff_t(sos_out), result->end()),
              Bytes(encoded.begin() + std::ptrdiff_t(sos_in), encoded.end()));
    // Carrying again replaces rather than adds.
    const auto again = transfer_metadata(*result, *result);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *result);
}

// Two zero bytes after a camera's APP1 segment: libjpeg reads past them (and turns the pixels by the
// orientation), so the metadata travels too.
TEST(TransferMetadata, JpegSourceWithStrayBytesBetweenSegments) {
    const Bytes encoded = encoded_file(gradient_image(16, 8), "jpeg");
    ASSERT_FALSE(encoded.empty());
    // The two stray zero bytes sit between the APP1 and APP2 segments; the rest is the encoded
    // file after its own start-of-image marker.
    const Bytes source = concat({{0xFF, 0xD8}, app1_exif(camera_exif(6)), {0x00, 0x00}, app2_icc(1, 1, icc_profile()),
                                 Bytes(encoded.begin() + 2, encoded.end())});
    // A precondition: libjpeg must read this source before the transfer is checked.
    const JpegRead original = read_real_jpeg(source);
    ASSERT_TRUE(original.decoded);
    ASSERT_EQ(original.icc, icc_profile());
    ASSERT_EQ(original.app1, concat({exif_prefix(), camera_exif(6)}));

    const auto result = transfer_metadata(source, encoded);
    ASSERT_TRUE(result);
    const JpegRead read = read_real_jpeg(*result);
    EXPECT_TRUE(read.decoded);
    EXPECT_EQ(read.icc, icc_profile());
    EXPECT_EQ(read.app1, concat({exif_prefix(), camera_exif(1)}));
}

TEST(TransferMetadata, IntoRealPngOutput) {
    const Bytes encoded = encoded_file(gradient_image(2, 2), "png", 90, true);
    ASSERT_FALSE(encoded.empty());
    struct Case {
        const char* name;
        Bytes source;
        bool exif;
    };
    const Case cases[] = {
        {"PNG source with a profile only", png_file({ihdr_chunk(2, 2), iccp_chunk(icc_profile()), idat_2x2_chunk(), iend_chunk()}),
         false},
        {"JPEG source with both", jpeg_source(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = transfer_metadata(c.source, encoded);
        ASSERT_TRUE(result);
        const auto chunks = read_png_chunks(*result);
        // At least IHDR, iCCP, IDAT and IEND.
        ASSERT_GE(chunks.size(), 4u);
        // Every chunk's CRC must hold, including those of the chunks the transfer wrote.
        for (const auto& chunk : chunks) EXPECT_TRUE(chunk.crc_ok) << chunk.type;
        EXPECT_EQ(chunks[0].type, "IHDR");
        EXPECT_EQ(chunks[1].type, "iCCP");
        EXPECT_EQ(chunks.back().type, "IEND");
        const ReadChunk* exif = find_chunk(chunks, "eXIf");
        ASSERT_EQ(exif != nullptr, c.exif);
        if (exif) {
            EXPECT_EQ(exif->data, camera_exif(1));
            // The eXIf chunk goes just before IEND, after the image data.
            EXPECT_EQ(chunks[chunks.size() - 2].type, "eXIf");
        }
        // libspng decodes the image and reads the profile back.
        const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
        ASSERT_EQ(spng_set_png_buffer(ctx.get(), result->data(), result->size()), 0);
        spng_iccp got{};
        ASSERT_EQ(spng_get_iccp(ctx.get(), &got), 0);
        // The transfer names the profile "icc" whatever the source called it.
        EXPECT_STREQ(got.profile_name, "icc");
        EXPECT_EQ(Bytes(got.profile, got.profile + got.profile_len), icc_profile());
        Bytes pixels(2 * 2 * 4);
        EXPECT_EQ(spng_decode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8, 0), 0);
        EXPECT_EQ(pixels, gradient_image(2, 2).pixels);
    }
}

// The markers of a JPEG file's segments before its scan, in order.
std::vector<int> segment_markers(const Bytes& jpeg) {
    // read_jpeg_segments stops at the scan, so only header segments are listed.
    std::vector<int> markers;
    for (const auto& segment : read_jpeg_segments(jpeg)) markers.push_back(segment.marker);
    return markers;
}

// A block too large for the output's carrier stays behind, and the other one goes in alone.
TEST(TransferMetadata, BlocksTooLargeForTheOutputStayBehindAlone) {
    // One APP1 segment holds at most 65527 EXIF bytes.
    Bytes big_exif = exif_block(false, {});
    // 65528 is one over the limit: an APP1 length of at most 65535, minus 2 length bytes and the
    // 6-byte "Exif\0\0" prefix, leaves 65527.
    big_exif.resize(65528, 0);
    const Bytes frame = riff_chunk("VP8 ", vp8_key_frame(5, 3));
    const Bytes output = jpeg_file({jfif_segment(), dqt_segment(0), dqt_segment(1), sof2_segment()});
    // The oversized EXIF is the only block, so nothing comes back.
    EXPECT_FALSE(transfer_metadata(webp_file({riff_chunk("EXIF", big_exif), frame}), output));
    const auto profile_alone =
        transfer_metadata(webp_file({riff_chunk("ICCP", icc_profile()), riff_chunk("EXIF", big_exif), frame}), output);
    ASSERT_TRUE(profile_alone);
    // The new APP2 (0xE2) goes after the JFIF and both quantisation tables and before the SOF2
    // frame header (0xC2).
    EXPECT_EQ(segment_markers(*profile_alone), (std::vector<int>{0xE0, 0xDB, 0xDB, 0xE2, 0xC0 + 2}));
    big_exif.resize(65527);
    EXPECT_TRUE(transfer_metadata(webp_file({riff_chunk("EXIF", big_exif), frame}), output));
    // 255 APP2 segments hold at most 255 x 65519 profile bytes; the EXIF beside it travels alone.
    Bytes huge_icc = pattern(255 * 65519 + 1, 7);
    std::copy_n(icc_profile().begin() + 16, 4, huge_icc.begin() + 16);
    EXPECT_FALSE(transfer_metadata(webp_file({riff_chunk("ICCP", huge_icc), frame}), output));
    const auto exif_alone =
        transfer_metadata(webp_file({riff_chunk("ICCP", huge_icc), riff_chunk("EXIF", camera_exif(6)), frame}), output);
    ASSERT_TRUE(exif_alone);
    // This time only the APP1 (0xE1) goes in, before SOF2.
    EXPECT_EQ(segment_markers(*exif_alone), (std::vector<int>{0xE0, 0xDB, 0xDB, 0xE1, 0xC0 + 2}));
}

// Every output is RGB: a profile of another colour space (CMYK, grey) would make a colour-managed
// reader show it wrong, so only an RGB profile goes in.
TEST(TransferMetadata, OnlyAnRgbProfileTravels) {
    const Bytes frame = riff_chunk("VP8 ", vp8_key_frame(5, 3));
    for (const char* space : {"CMYK", "GRAY", "Lab ", "XYZ "}) {
        SCOPED_TRACE(space);
        const Bytes profile = icc_profile_of(space);
        EXPECT_FALSE(transfer_metadata(webp_file({riff_chunk("ICCP", profile), frame}), lossy_webp_output));
        const auto chunks = transfer_to_webp(webp_file({riff_chunk("ICCP", profile), riff_chunk("EXIF", camera_exif(6)), frame}));
        EXPECT_EQ(chunk_types(chunks), (std::vector<std::string>{"VP8X", "VP8 ", "EXIF"}));
    }
    // A profile too short to name its colour space is no RGB profile either.
    EXPECT_FALSE(transfer_metadata(webp_file({riff_chunk("ICCP", Bytes(18, 'R')), frame}), lossy_webp_output));
    const auto rgb = transfer_to_webp(webp_file({riff_chunk("ICCP", icc_profile()), frame}));
    EXPECT_EQ(chunk_types(rgb), (std::vector<std::string>{"VP8X", "ICCP", "VP8 "}));
}

// ---- what a source carries ------------------------------------------------------------------------

TEST(TransferMetadata, EachBlockTravelsOnItsOwn) {
    // An ICC segment shorter than its 14-byte header spoils the profile; the EXIF still travels.
    const Bytes short_icc = jpeg_segment(0xE2, concat({bytes_of("ICC_PROFILE\0"sv), {1}}));
    const auto spoiled = transfer_to_webp(
        jpeg_file({jfif_segment(), app2_icc(1, 1, icc_profile()), short_icc, app1_exif(camera_exif(6)), sof2_segment()}));
    EXPECT_EQ(chunk_types(spoiled), (std::vector<std::string>{"VP8X", "VP8 ", "EXIF"}));
    // A malformed iCCP chunk likewise leaves the EXIF block alone.
    const auto malformed = transfer_to_webp(png_file({ihdr_chunk(2, 2), png_chunk("iCCP", bytes_of("name\0\1x"sv)),
                                                      png_chunk("eXIf", camera_exif(6)), idat_2x2_chunk(), iend_chunk()}));
    EXPECT_EQ(chunk_types(malformed), (std::vector<std::string>{"VP8X", "VP8 ", "EXIF"}));
    // A rejected EXIF block leaves the profile alone.
    const auto profile_only = transfer_to_webp(
        jpeg_file({jfif_segment(), app1_exif(bytes_of("not a TIFF block")), app2_icc(1, 1, icc_profile()), sof2_segment()}));
    EXPECT_EQ(chunk_types(profile_only), (std::vector<std::string>{"VP8X", "ICCP", "VP8 "}));
    // Header-only ICC segments make an empty profile, which counts as none.
    EXPECT_FALSE(transfer_metadata(jpeg_file({jfif_segment(), app2_icc(1, 1, {}), sof2_segment()}), lossy_webp_output));
}

TEST(TransferMetadata, OrientationIsResetOnlyWhereTheBlockCanBeWalked) {
    // The flag passed to the helpers is whether the block is big-endian: II marks little-endian
    // TIFF, MM big-endian.
    constexpr bool II = false, MM = true;
    Bytes bad_offset = exif_block(II, {orientation_entry(II, 6)});
    // Byte 4 starts the little-endian IFD0 offset in the TIFF header; 0xF0 points it past the
    // block, so the block cannot be walked and travels unchanged.
    bad_offset[4] = 0xF0;
    struct Case {
        const char* name;
        Bytes exif;
        Bytes carried;
    };
    const Case cases[] = {
        {"big-endian orientation 8", exif_block(MM, {orientation_entry(MM, 8)}), exif_block(MM, {orientation_entry(MM, 1)})},
        {"stored as LONG", exif_block(MM, {ifd_entry(MM, 274, 4, 1, 8)}), exif_block(MM, {ifd_entry(MM, 274, 4, 1, 1)})},
        {"stored as SLONG", exif_block(II, {ifd_entry(II, 274, 9, 1, 6)}), exif_block(II, {ifd_entry(II, 274, 9, 1, 1)})},
        {"stored as RATIONAL", exif_block(MM, {ifd_entry(MM, 274, 5, 1, 8)}), exif_block(MM, {ifd_entry(MM, 274, 5, 1, 8)})},
        {"only in IFD1", exif_block(II, {ifd_entry(II, 256, 3, 1, 8)}, {orientation_entry(II, 6)}),
         exif_block(II, {ifd_entry(II, 256, 3, 1, 8)}, {orientation_entry(II, 6)})},
        {"IFD0 offset beyond the block", bad_offset, bad_offset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes source = webp_file({riff_chunk("EXIF", c.exif), riff_chunk("VP8 ", vp8_key_frame(5, 3))});
        const Bytes before = source;
        const auto chunks = transfer_to_webp(source);
        const ReadRiffChunk* exif = find_chunk(chunks, "EXIF");
        ASSERT_TRUE(exif);
        EXPECT_EQ(exif->payload, c.carried);
        // The transfer must work on a copy and never write into its input.
        EXPECT_EQ(source, before);  // the source itself is never changed
    }
}

TEST(TransferMetadata, WebpSourceTakesOnlyTheFirstChunkOfEachKind) {
    const Bytes frame = riff_chunk("VP8 ", vp8_key_frame(5, 3));
    const Bytes exif = camera_exif(6);
    // An empty first ICCP hides the real one.
    auto chunks = transfer_to_webp(
        webp_file({riff_chunk("ICCP", {}), riff_chunk("ICCP", icc_profile()), riff_chunk("EXIF", exif), frame}));
    ASSERT_EQ(chunk_types(chunks), (std::vector<std::string>{"VP8X", "VP8 ", "EXIF"}));
    // 0x08 is the EXIF flag alone; no ICC flag, since the empty first profile counted as none.
    EXPECT_EQ(chunks[0].payload[0], 0x08);
    EXPECT_FALSE(
        transfer_metadata(webp_file({riff_chunk("ICCP", {}), riff_chunk("ICCP", icc_profile()), frame}), lossy_webp_output));
    // A rejected first EXIF hides the later one; the "Exif\0\0" prefix is dropped.
    EXPECT_FALSE(transfer_metadata(webp_file({riff_chunk("EXIF", bytes_of("junk")), riff_chunk("EXIF", exif), frame}),
                                   lossy_webp_output));
    // The prefix is stripped and the orientation still reset.
    chunks = transfer_to_webp(webp_file({riff_chunk("EXIF", concat({exif_prefix(), exif})), frame}));
    ASSERT_TRUE(find_chunk(chunks, "EXIF"));
    EXPECT_EQ(find_chunk(chunks, "EXIF")->payload, camera_exif(1));
    // Chunks that do not parse: nothing, even though the metadata chunks come first.
    EXPECT_FALSE(transfer_metadata(
        concat({webp_file({riff_chunk("ICCP", icc_profile()), riff_chunk("EXIF", exif)}, 1000), bytes_of("VP8 "), le32(99)}),
        lossy_webp_output));
}

TEST(TransferMetadata, UnsupportedSourcesAndOutputsGiveNothing) {
    // A bare TIFF block followed by a profile, which is no container the transfer reads.
    const Bytes tiff_file = concat({exif_block(false, {orientation_entry(false, 6)}), icc_profile()});
    const std::vector<std::pair<const char*, Bytes>> sources = {
        {"GIF", bytes_of("GIF89a\x01\0\x01\0\0\0\0;"sv)},
        {"TIFF", tiff_file},
        {"BMP", concat({bytes_of("BM"), Bytes(60, 0)})},
        {"AVIF", concat({be32(24), bytes_of("ftypavif"), Bytes(12, 0)})},
        {"HEIF", concat({be32(24), bytes_of("ftypheic"), Bytes(12, 0)})},
        {"SVG", bytes_of("<svg xmlns='http://www.w3.org/2000/svg'/>")},
        {"JPEG without metadata", jpeg_header_without_metadata()},
        {"PNG without metadata", png_file({ihdr_chunk(2, 2), idat_2x2_chunk(), iend_chunk()})},
        {"empty", {}},
    };
    for (const auto& [name, source] : sources) {
        SCOPED_TRACE(name);
        // Every unsupported or metadata-free source gives nothing, whether the output is WebP or
        // JPEG.
        EXPECT_FALSE(transfer_metadata(source, lossy_webp_output));
        EXPECT_FALSE(transfer_metadata(source, jpeg_header_without_metadata()));
    }
    const std::vector<std::pair<const char*, Bytes>> outputs = {
        {"TIFF", tiff_file},
        {"AVIF", concat({be32(24), bytes_of("ftypavif"), Bytes(12, 0)})},
        {"JPEG magic only", {0xFF, 0xD8, 0xFF, 0xE0}},
        {"PNG signature only", png_signature()},
        {"WebP without an image chunk", webp_file({riff_chunk("XMP ", bytes_of("x"))})},
        {"empty", {}},
    };
    for (const auto& [name, output] : outputs) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(transfer_metadata(jpeg_source(), output));
    }
}

TEST(TransferMetadata, BrokenContainersGiveNothing) {
    const Bytes good_jpeg = jpeg_source();
    const Bytes good_png = png_file({ihdr_chunk(2, 2), iccp_chunk(icc_profile()), png_chunk("eXIf", camera_exif(6)),
                                     idat_2x2_chunk(), iend_chunk()});
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"JPEG segment length past the end",
         concat({{0xFF, 0xD8}, jfif_segment(), {0xFF, 0xE1, 0x40, 0x00}, exif_prefix()})},
        {"JPEG ends before the scan", concat({{0xFF, 0xD8}, jfif_segment(), app1_exif(camera_exif(6))})},
        {"JPEG with a second start of image",
         concat({{0xFF, 0xD8}, jfif_segment(), {0xFF, 0xD8}, app1_exif(camera_exif(6)), jpeg_scan()})},
        {"PNG chunk length past the end",
         concat({png_signature(), ihdr_chunk(2, 2), be32(5000), bytes_of("eXIf"), camera_exif(6)})},
        {"PNG cut inside a chunk header", concat({png_signature(), iccp_chunk(icc_profile()), Bytes(5, 0)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(transfer_metadata(c.data, lossy_webp_output));
        // Each broken file is also tried as the output, with a good JPEG and a good PNG as the
        // source.
        EXPECT_FALSE(transfer_metadata(good_jpeg, c.data));
        EXPECT_FALSE(transfer_metadata(good_png, c.data));
    }
    // Every prefix of a good file, on either side, is handled without reading out of bounds, and
    // whatever comes back is a whole file of the output's kind.
    const Bytes good_webp = webp_file({riff_chunk("ICCP", icc_profile()), riff_chunk("EXIF", camera_exif(6)),
                                       riff_chunk("VP8 ", vp8_key_frame(5, 3))});
    for (const Bytes* file : {&good_jpeg, &good_png, &good_webp}) {
        for (std::size_t n = 0; n < file->size(); ++n) {
            // n runs from 0 to size minus 1, so the empty file is tried and the whole file is not.
            const Bytes prefix(file->begin(), file->begin() + std::ptrdiff_t(n));
            for (const auto& out : {transfer_metadata(prefix, lossy_webp_output), transfer_metadata(prefix, good_png),
                                    transfer_metadata(good_jpeg, prefix)}) {
                if (out) {
                    // Any result must parse whole; n is printed to name the failing prefix.
                    ASSERT_TRUE(parses(*out)) << n;
                }
            }
        }
    }
}
