// Times the JPEG encoder on real photographs; built only when asked (not matched by tests/*_test.cpp).
//   jpeg_bench QUALITIES FILE...   (QUALITIES like 50,78,90; FILEs any format the loader reads)
// Prints, per quality, the thread CPU time of encode_jpeg summed over the files and the total bytes.
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "enc/jpeg.h"
#include "image/load.h"

namespace {

// Thread CPU time, so that other load on the machine disturbs the figures less.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: jpeg_bench QUALITIES FILE...\n");
        return 2;
    }
    std::vector<int> qualities;
    std::stringstream list(argv[1]);
    for (std::string q; std::getline(list, q, ',');) qualities.push_back(std::stoi(q));
    std::vector<double> ms(qualities.size());
    std::vector<std::size_t> bytes(qualities.size());
    for (int i = 2; i < argc; ++i) {
        const auto loaded = load_image(argv[i]);
        if (!loaded) {
            std::fprintf(stderr, "%s: %s\n", argv[i], loaded.error().c_str());
            return 1;
        }
        for (std::size_t k = 0; k < qualities.size(); ++k) {
            const double start = cpu_ms();
            const auto jpeg = encode_jpeg(loaded->image, static_cast<std::uint8_t>(qualities[k]));
            ms[k] += cpu_ms() - start;
            if (!jpeg) {
                std::fprintf(stderr, "%s: %s\n", argv[i], jpeg.error().c_str());
                return 1;
            }
            bytes[k] += jpeg->size();
        }
    }
    for (std::size_t k = 0; k < qualities.size(); ++k)
        std::printf("quality %3d  %10.1f ms  %12zu bytes\n", qualities[k], ms[k], bytes[k]);
    return 0;
}
