/*
 * Checks the scan-script search on quantised test pictures. The chosen script must never give a
 * larger stream than libjpeg's simple progression. estimated_script_bytes must fall short of the
 * written stream only by the frame markers and byte stuffing. simple_progression_script must match
 * jpeg_simple_progression scan for scan.
 */
#include <gtest/gtest.h>

#include <string>

#include "enc/jpeg_scans.h"
#include "jpeg_blocks_support.h"

using jpeg_support::Picture;
using jpeg_support::QuantisedImage;

namespace {

struct Case {
    Picture picture;
    std::uint32_t width, height;
    int quality;
};

// Small and large, 4:2:0 and 4:4:4, smooth, noisy, flat and sharp; the large ones are scored on
// sampled rows before the finalists are counted in full.
const Case CASES[] = {
    {Picture::gradient, 64, 48, 50},     {Picture::gradient, 640, 640, 78}, {Picture::noise, 48, 40, 90},
    {Picture::noise, 520, 600, 50},      {Picture::flat, 33, 17, 78},       {Picture::shapes_on_white, 300, 620, 90},
    {Picture::shapes_on_white, 97, 41, 30}, {Picture::gradient, 1, 1, 95},
};

// The picture is shown by its enumerator's number, from 0 for gradient to 3 for shapes_on_white.
std::string name(const Case& c) {
    return std::to_string(static_cast<int>(c.picture)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
           " q" + std::to_string(c.quality);
}

}  // namespace

TEST(ScanSearch, NeverMoreBytesThanTheSimpleProgression) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(name(c));
        const QuantisedImage q(jpeg_support::picture(c.picture, c.width, c.height), c.quality);
        const ScanScript chosen = choose_scan_script(q.blocks);
        // Both streams come from the same blocks and the same set_up. Only the scan script
        // differs, so the sizes compare the scripts alone.
        EXPECT_LE(q.write(&chosen).size(), q.write(nullptr).size());
    }
}

// The estimate leaves out only the frame's own markers (SOI, JFIF, DQT, SOF, EOI: a few hundred
// bytes) and the stuffed zero bytes after 0xFF in the entropy-coded data.
TEST(ScanSearch, EstimateIsTheWrittenStreamLessItsFrameMarkersAndStuffing) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(name(c));
        const QuantisedImage q(jpeg_support::picture(c.picture, c.width, c.height), c.quality);
        // Both the searched script and the fixed three-component script must be estimated within
        // the same margin.
        for (const ScanScript& script : {choose_scan_script(q.blocks), simple_progression_script(3)}) {
            const std::uint64_t estimate = estimated_script_bytes(q.blocks, script);
            const std::uint64_t actual = q.write(&script).size();
            // The margin grows with the stream: a 100000-byte stream may exceed its estimate by up
            // to 1400 bytes.
            EXPECT_LT(estimate, actual);
            EXPECT_LE(actual - estimate, 400 + actual / 100);
        }
    }
}

TEST(ScanSearch, SimpleScriptIsTheLibrarysOwn) {
    // Grey and colour images get different simple scripts from the library, so both counts are
    // compared.
    for (int components : {1, 3}) {
        SCOPED_TRACE(components);
        jpeg_error_mgr err{};
        jpeg_compress_struct cinfo{};
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        cinfo.input_components = components;
        cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
        jpeg_set_defaults(&cinfo);
        jpeg_simple_progression(&cinfo);
        const ScanScript ours = simple_progression_script(components);
        // Asserting the count first keeps the loop below from reading past the library's scan
        // list.
        ASSERT_EQ(ours.count, cinfo.num_scans);
        for (int i = 0; i < ours.count; ++i) {
            const jpeg_scan_info& a = ours.scans[i];
            const jpeg_scan_info& b = cinfo.scan_info[i];
            EXPECT_EQ(a.comps_in_scan, b.comps_in_scan) << "scan " << i;
            // Only the first comps_in_scan component indices are compared, since the entries after
            // them are not part of the scan.
            for (int k = 0; k < a.comps_in_scan; ++k) EXPECT_EQ(a.component_index[k], b.component_index[k]);
            EXPECT_EQ(a.Ss, b.Ss);
            EXPECT_EQ(a.Se, b.Se);
            EXPECT_EQ(a.Ah, b.Ah);
            EXPECT_EQ(a.Al, b.Al);
        }
        jpeg_destroy_compress(&cinfo);
    }
}
