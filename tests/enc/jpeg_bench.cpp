// Times the JPEG encoder on real photographs against libjpeg-turbo's own pipeline with its
// standard tables (the encoder as it was before it quantised blocks itself); built only when asked
// (not matched by tests/*_test.cpp).
//   jpeg_bench QUALITIES FILE...   (QUALITIES like 50,78,90; FILEs any format the loader reads)
// Per image and quality the two encoders run in turn, twice each, and the faster run of each
// counts, so that a change of load on a shared machine touches both alike. Prints, per quality,
// the summed thread CPU time and the total bytes of both, and the ratio of the times.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "dec/svg.h"
#include "enc/jpeg.h"
#include "image/load.h"
#include "image/messages.h"

namespace {

// Thread CPU time, so that other load on the machine disturbs the figures less.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// libjpeg-turbo from scanlines: standard tables, simple progression, optimised Huffman tables,
// the same sampling rule.
std::size_t reference_encode(const Rgba8Image& image, int quality) {
    jpeg_error_mgr err{};
    jpeg_compress_struct cinfo{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    jpeg_set_quality(&cinfo, quality, FALSE);
    jpeg_simple_progression(&cinfo);
    cinfo.optimize_coding = TRUE;
    const int luma = quality < 90 ? 2 : 1;
    cinfo.comp_info[0].h_samp_factor = luma;
    cinfo.comp_info[0].v_samp_factor = luma;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(std::size_t{image.width} * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* src = image.pixels.data() + std::size_t{cinfo.next_scanline} * image.width * 4;
        for (std::uint32_t x = 0; x < image.width; ++x)
            for (int c = 0; c < 3; ++c) row[x * 3 + c] = src[x * 4 + c];
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return size;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = entry_prologue(argc, argv)) return *status;
    if (argc < 3) {
        std::fprintf(stderr, "usage: jpeg_bench QUALITIES FILE...\n");
        return 2;
    }
    std::vector<int> qualities;
    std::stringstream list(argv[1]);
    for (std::string q; std::getline(list, q, ',');) qualities.push_back(std::stoi(q));
    struct Total {
        double ms = 0, reference_ms = 0;
        std::size_t bytes = 0, reference_bytes = 0;
    };
    std::vector<Total> totals(qualities.size());
    for (int i = 2; i < argc; ++i) {
        const auto loaded = load_image(argv[i]);
        if (!loaded) {
            std::fprintf(stderr, "%s: %s\n", argv[i], user_message(loaded.error()).c_str());
            return 1;
        }
        for (std::size_t k = 0; k < qualities.size(); ++k) {
            double best = 1e18, best_reference = 1e18;
            for (int round = 0; round < 2; ++round) {
                double start = cpu_ms();
                totals[k].reference_bytes += round == 0 ? reference_encode(loaded->image, qualities[k]) : 0;
                if (round == 1) reference_encode(loaded->image, qualities[k]);
                best_reference = std::min(best_reference, cpu_ms() - start);
                start = cpu_ms();
                const auto jpeg = encode_jpeg(loaded->image, static_cast<std::uint8_t>(qualities[k]));
                best = std::min(best, cpu_ms() - start);
                if (!jpeg) {
                    std::fprintf(stderr, "%s: %s\n", argv[i], user_message(jpeg.error()).c_str());
                    return 1;
                }
                if (round == 0) totals[k].bytes += jpeg->size();
            }
            totals[k].ms += best;
            totals[k].reference_ms += best_reference;
        }
    }
    std::printf("quality   kestrin ms        bytes   libjpeg-turbo ms        bytes   time ratio\n");
    for (std::size_t k = 0; k < qualities.size(); ++k) {
        const Total& t = totals[k];
        std::printf("%7d %12.1f %12zu %18.1f %12zu %12.2f\n", qualities[k], t.ms, t.bytes, t.reference_ms, t.reference_bytes,
                    t.ms / t.reference_ms);
    }
    return 0;
}
