// Times the resampler on photo-sized images; built only when asked (not matched by tests/*_test.cpp).
//   lanczos3_bench [WIDTH HEIGHT LONGEST|WxH [REPEATS [ORDERS]]]   (default 4000 3000 1920 5 ahvAHV)
// RESIZE_BENCH_FRESH_PAGES set: every output buffer is freshly mapped (page faults included).
// ORDERS picks what to time: a (auto order), h (horizontal first), v (vertical first); in capitals
// the same with the baseline kernels.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <ctime>

#include <malloc.h>

#include "dec/svg.h"
#include "dsp/lanczos3.h"
#include "image/messages.h"
#include "image/resize.h"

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

double run(const Rgba8Image& image, std::uint32_t tw, std::uint32_t th, ResampleOrder order,
           ResampleKernels kernels, int repeats) {
    double best = 1e9;
    for (int i = 0; i < repeats; ++i) {
        const double start = cpu_ms();
        auto result = resample_lanczos3(image, tw, th, order, kernels);
        const double end = cpu_ms();
        if (!result) {
            std::fprintf(stderr, "failed: %s\n", user_message(result.error()).c_str());
            std::exit(1);
        }
        best = std::min(best, end - start);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = entry_prologue(argc, argv)) return *status;
    const std::uint32_t width = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 4000;
    const std::uint32_t height = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 3000;
    const std::string size = argc > 3 ? argv[3] : "1920";
    const int repeats = argc > 4 ? std::stoi(argv[4]) : 5;
    // A reused heap, as in a long batch: the output buffer does not fault in fresh pages every time.
    if (std::getenv("RESIZE_BENCH_FRESH_PAGES") == nullptr) {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    const Rgba8Image image = make_photo(width, height);
    std::uint32_t tw = 0, th = 0;
    if (const auto x = size.find('x'); x != std::string::npos) {  // an exact size WxH
        tw = static_cast<std::uint32_t>(std::stoul(size.substr(0, x)));
        th = static_cast<std::uint32_t>(std::stoul(size.substr(x + 1)));
    } else {
        ResizeRule rule;
        rule.enabled = true;
        rule.mode = "longest";
        rule.longest = static_cast<std::uint32_t>(std::stoul(size));
        rule.noUpscale = false;
        std::tie(tw, th) = resized_size(width, height, *resize_target(width, height, rule));
    }
    std::printf("%ux%u -> %ux%u\n", width, height, tw, th);
    const std::string orders = argc > 5 ? argv[5] : "ahvAHV";
    struct Choice {
        char letter;
        const char* name;
        ResampleOrder order;
        ResampleKernels kernels;
    };
    const Choice choices[] = {
        {'a', "auto", ResampleOrder::Auto, ResampleKernels::Best},
        {'h', "horizontal first", ResampleOrder::HorizontalFirst, ResampleKernels::Best},
        {'v', "vertical first", ResampleOrder::VerticalFirst, ResampleKernels::Best},
        {'A', "auto, baseline", ResampleOrder::Auto, ResampleKernels::Baseline},
        {'H', "horizontal first, baseline", ResampleOrder::HorizontalFirst, ResampleKernels::Baseline},
        {'V', "vertical first, baseline", ResampleOrder::VerticalFirst, ResampleKernels::Baseline},
    };
    for (const Choice& c : choices)
        if (orders.find(c.letter) != std::string::npos)
            std::printf("  %-28s %7.2f ms\n", c.name, run(image, tw, th, c.order, c.kernels, repeats));
    Rgba8Image copy;
    copy.width = tw;
    copy.height = th;
    copy.pixels.assign(static_cast<std::size_t>(tw) * th * 4, 128);
    const double start = cpu_ms();
    flatten_onto_white(copy);
    std::printf("  flatten           %7.2f ms\n", cpu_ms() - start);
    return 0;
}
