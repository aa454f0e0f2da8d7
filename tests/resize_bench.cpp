// Times the resampler on photo-sized images; built only when asked (not matched by tests/*_test.cpp).
//   resize_bench [WIDTH HEIGHT LONGEST [REPEATS [ORDERS]]]   (default 4000 3000 1920 5 ahv)
// RESIZE_BENCH_FRESH_PAGES set: every output buffer is freshly mapped (page faults included).
// ORDERS picks the pass orders to time: a (auto), h (horizontal first), v (vertical first).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>

#include <malloc.h>

#include "resize.h"

namespace {

Rgba8Image make_photo(std::uint32_t width, std::uint32_t height) {
    Rgba8Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    std::uint32_t seed = 12345;
    std::uint8_t* p = image.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            seed = seed * 1664525u + 1013904223u;
            const std::uint32_t noise = seed >> 28;
            p[0] = static_cast<std::uint8_t>((x * 255 / width + noise) & 0xFF);
            p[1] = static_cast<std::uint8_t>((y * 255 / height + noise) & 0xFF);
            p[2] = static_cast<std::uint8_t>(((x + y) / 8 + noise) & 0xFF);
            p[3] = 255;
        }
    }
    return image;
}

// Thread CPU time, so that other load on the machine disturbs the figures less.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double run(const Rgba8Image& image, std::uint32_t tw, std::uint32_t th, ResampleOrder order, int repeats) {
    double best = 1e9;
    for (int i = 0; i < repeats; ++i) {
        const double start = cpu_ms();
        auto result = resample_lanczos3(image, tw, th, order);
        const double end = cpu_ms();
        if (!result) {
            std::fprintf(stderr, "failed: %s\n", result.error().c_str());
            std::exit(1);
        }
        best = std::min(best, end - start);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t width = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 4000;
    const std::uint32_t height = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 3000;
    const std::uint32_t longest = argc > 3 ? static_cast<std::uint32_t>(std::stoul(argv[3])) : 1920;
    const int repeats = argc > 4 ? std::stoi(argv[4]) : 5;
    // A reused heap, as in a long batch: the output buffer does not fault in fresh pages every time.
    if (std::getenv("RESIZE_BENCH_FRESH_PAGES") == nullptr) {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    const Rgba8Image image = make_photo(width, height);
    ResizeRule rule;
    rule.enabled = true;
    rule.mode = "longest";
    rule.longest = longest;
    rule.noUpscale = false;
    const auto target = resize_target(width, height, rule);
    const auto [tw, th] = resized_size(width, height, *target);
    std::printf("%ux%u -> %ux%u\n", width, height, tw, th);
    const std::string orders = argc > 5 ? argv[5] : "ahv";
    if (orders.find('a') != std::string::npos)
        std::printf("  auto              %7.2f ms\n", run(image, tw, th, ResampleOrder::Auto, repeats));
    if (orders.find('h') != std::string::npos)
        std::printf("  horizontal first  %7.2f ms\n", run(image, tw, th, ResampleOrder::HorizontalFirst, repeats));
    if (orders.find('v') != std::string::npos)
        std::printf("  vertical first    %7.2f ms\n", run(image, tw, th, ResampleOrder::VerticalFirst, repeats));
    Rgba8Image copy;
    copy.width = tw;
    copy.height = th;
    copy.pixels.assign(static_cast<std::size_t>(tw) * th * 4, 128);
    const double start = cpu_ms();
    flatten_onto_white(copy);
    std::printf("  flatten           %7.2f ms\n", cpu_ms() - start);
    return 0;
}
