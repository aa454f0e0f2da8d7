/*
 * Checks that install_tuned_quant_tables puts TUNED_QUANT_TABLE, scaled by libjpeg's quality
 * scaling and rounded, into both quantisation slots, with each step clamped to 1..32767 rather
 * than to the baseline 255.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "enc/jpeg_tables.h"

namespace {

// A compressor with library defaults, created fresh for each case and destroyed when the case
// ends.
struct Compressor {
    jpeg_error_mgr err{};
    jpeg_compress_struct cinfo{};
    Compressor() {
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        cinfo.in_color_space = JCS_RGB;
        cinfo.input_components = 3;
        jpeg_set_defaults(&cinfo);
    }
    ~Compressor() { jpeg_destroy_compress(&cinfo); }
};

}  // namespace

TEST(TunedQuantTables, LumaAndChromaGetTheTableScaledForTheQuality) {
    struct Case {
        int quality;
        unsigned first, last;  // steps at (0,0) and (7,7)
    };
    // Quality 50 is the table itself; 100 brings every step down to 1; low qualities keep steps
    // far above 255 (16-bit table entries), never clamped to the baseline range.
    const Case cases[] = {{1, 800, 20900}, {25, 32, 836}, {50, 16, 418}, {78, 7, 184}, {90, 3, 84}, {100, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        Compressor comp;
        install_tuned_quant_tables(comp.cinfo, c.quality);
        // 5000/q below 50 and 200-2q from it. At quality 78 the scale is 44, so the first step 16
        // becomes (16*44+50)/100 = 7.
        const int scale = jpeg_quality_scaling(c.quality);
        // Slot 0 (luma) and slot 1 (chroma) must both hold the same scaled table.
        for (int slot = 0; slot < 2; ++slot) {
            const JQUANT_TBL* table = comp.cinfo.quant_tbl_ptrs[slot];
            ASSERT_NE(table, nullptr);
            EXPECT_EQ(table->quantval[0], c.first);
            EXPECT_EQ(table->quantval[63], c.last);
            for (int i = 0; i < 64; ++i) {
                const long expected = std::clamp((TUNED_QUANT_TABLE[i] * long{scale} + 50) / 100, 1L, 32767L);
                ASSERT_EQ(table->quantval[i], expected) << "step " << i;
            }
        }
    }
}
