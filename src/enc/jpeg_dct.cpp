#include "enc/jpeg_dct.h"

#include <array>
#include <cmath>
#include <numbers>

namespace {

// basis[x][u]: weight of sample x in coefficient u, stored so that the inner loops run over u.
struct Basis {
    std::array<std::array<float, 8>, 8> w{};
    Basis() {
        for (int x = 0; x < 8; ++x) {
            for (int u = 0; u < 8; ++u) {
                const double scale = u == 0 ? std::sqrt(0.125) : 0.5;
                w[x][u] = static_cast<float>(scale * std::cos((2 * x + 1) * u * std::numbers::pi / 16));
            }
        }
    }
};

}  // namespace

void forward_dct(std::span<const float, 64> samples, std::span<float, 64> out) {
    static const Basis basis;
    // Rows, then columns; both as sums of basis rows so that the compiler can vectorise over u.
    std::array<float, 64> rows;
    for (int y = 0; y < 8; ++y) {
        float* dst = &rows[y * 8];
        for (int u = 0; u < 8; ++u) dst[u] = 0;
        for (int x = 0; x < 8; ++x) {
            const float s = samples[y * 8 + x];
            for (int u = 0; u < 8; ++u) dst[u] += s * basis.w[x][u];
        }
    }
    for (int i = 0; i < 64; ++i) out[i] = 0;
    for (int y = 0; y < 8; ++y) {
        for (int v = 0; v < 8; ++v) {
            const float w = basis.w[y][v];
            for (int u = 0; u < 8; ++u) out[v * 8 + u] += rows[y * 8 + u] * w;
        }
    }
}
