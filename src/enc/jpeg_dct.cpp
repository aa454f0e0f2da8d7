#include "enc/jpeg_dct.h"

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Eight floats as one value: a row of a block. On the default path the compiler splits it into
// two SSE registers, on the AVX2 path it is one.
typedef float Row __attribute__((vector_size(32)));

// basis[x][u]: weight of sample x in coefficient u.
struct Basis {
    std::array<Row, 8> w{};
    Basis() {
        for (int x = 0; x < 8; ++x) {
            for (int u = 0; u < 8; ++u) {
                const double scale = u == 0 ? std::sqrt(0.125) : 0.5;
                w[x][u] = static_cast<float>(scale * std::cos((2 * x + 1) * u * std::numbers::pi / 16));
            }
        }
    }
};

const Basis& basis() {
    static const Basis b;
    return b;
}

}  // namespace

// Rows, then columns, each as a sum of basis rows scaled by one value. Without fused
// multiply-adds every path computes the same sums in the same order, so the results agree.
[[gnu::target_clones("avx2", "default")]] void forward_dct(std::span<const float, 64> samples, std::span<float, 64> out) {
    const std::array<Row, 8>& w = basis().w;
    std::array<Row, 8> rows;
    for (int y = 0; y < 8; ++y) {
        Row acc = w[0] * samples[y * 8];
        for (int x = 1; x < 8; ++x) acc += w[x] * samples[y * 8 + x];
        rows[y] = acc;
    }
    for (int v = 0; v < 8; ++v) {
        Row acc = rows[0] * w[0][v];
        for (int y = 1; y < 8; ++y) acc += rows[y] * w[y][v];
        std::memcpy(&out[v * 8], &acc, sizeof acc);
    }
}
