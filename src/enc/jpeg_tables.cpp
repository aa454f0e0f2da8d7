#include "enc/jpeg_tables.h"

// N. Robidoux's table tuned for ImageMagick: smoother growth towards the high frequencies than the
// tables of the JPEG standard's annex, and coarser at every quality. The same table serves luma
// and chroma: chroma is already subsampled below quality 90.
const std::array<unsigned, 64> TUNED_QUANT_TABLE = {
    16, 16, 16,  18,  25,  37,  56,  85,
    16, 17, 20,  27,  34,  40,  53,  75,
    16, 20, 24,  31,  43,  62,  91,  135,
    18, 27, 31,  40,  53,  74,  106, 156,
    25, 34, 43,  53,  69,  94,  131, 189,
    37, 40, 62,  74,  94,  124, 169, 238,
    56, 53, 91,  106, 131, 169, 226, 311,
    85, 75, 135, 156, 189, 238, 311, 418,
};

void install_tuned_quant_tables(jpeg_compress_struct& cinfo, int quality) {
    const int scale = jpeg_quality_scaling(quality);
    for (int slot = 0; slot < 2; ++slot) {
        jpeg_add_quant_table(&cinfo, slot, TUNED_QUANT_TABLE.data(), scale, FALSE);
    }
}
