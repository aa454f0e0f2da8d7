/*
 * Turns a resize rule into a target box, the box into a final pixel size, and resamples the image
 * to that size; separately, composites RGBA pixels over white through a table built at compile
 * time. resize_target picks the box for the rule's mode and returns nothing when the rule is off,
 * the mode is unknown or the image would only grow. resized_size then keeps the aspect ratio
 * inside a FitInside box or takes an Exact box as it is, and every final side is at least 1.
 * apply_resize asks resized_size for the size and skips resampling when nothing changes.
 */
#include "image/resize.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "dsp/lanczos3.h"

std::uint32_t side_from_f64(double value) {
    const double rounded = std::round(value);  // halves away from zero
    // NaN fails every comparison, so this one test sends zero, negatives and NaN to 1; 0.4 rounds
    // to 0 and also gives 1.
    if (!(rounded > 1.0)) return 1;            // also NaN
    // The clamp comes before the cast because converting a double above the u32 range is
    // undefined.
    if (rounded > 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(rounded);
}

std::optional<ResizeTarget> resize_target(std::uint32_t width, std::uint32_t height, const ResizeRule& rule) {
    // A zero side would divide by zero in the longest, width and height modes.
    if (width == 0 || height == 0 || !rule.enabled) return std::nullopt;
    const double w = width;
    const double h = height;
    ResizeTarget target;
    if (rule.mode == "percent") {
        target = {side_from_f64(rule.percent * w / 100.0), side_from_f64(rule.percent * h / 100.0),
                  FitMode::FitInside};
    } else if (rule.mode == "longest") {
        // A 4000x3000 image with longest 1920 gives s = 0.48, so the box is 1920x1440.
        const double s = static_cast<double>(rule.longest) / std::max(w, h);
        target = {side_from_f64(w * s), side_from_f64(h * s), FitMode::FitInside};
    } else if (rule.mode == "width") {
        // For 4000x3000 with width 1000 and the aspect locked, the height is 3000 * 0.25 = 750.
        target = rule.lockAspect
                     ? ResizeTarget{rule.width, side_from_f64(h * (static_cast<double>(rule.width) / w)),
                                    FitMode::FitInside}
                     : ResizeTarget{rule.width, height, FitMode::Exact};
    } else if (rule.mode == "height") {
        target = rule.lockAspect
                     ? ResizeTarget{side_from_f64(w * (static_cast<double>(rule.height) / h)), rule.height,
                                    FitMode::FitInside}
                     : ResizeTarget{width, rule.height, FitMode::Exact};
    } else if (rule.mode == "exact") {
        target = {rule.width, rule.height, rule.lockAspect ? FitMode::FitInside : FitMode::Exact};
    } else {
        return std::nullopt;
    }
    // The rule is dropped only when both sides would be at least as large; for a 100x100 image, a
    // 200x50 box is still kept.
    if (rule.noUpscale && target.width >= width && target.height >= height) return std::nullopt;
    return target;
}

std::pair<std::uint32_t, std::uint32_t> resized_size(std::uint32_t width, std::uint32_t height,
                                                     const ResizeTarget& target) {
    if (target.fit == FitMode::Exact || width == 0 || height == 0)
        return {std::max<std::uint32_t>(target.width, 1), std::max<std::uint32_t>(target.height, 1)};
    const double w = width;
    const double h = height;
    // fmin takes the other operand when one is NaN.
    const double s = std::fmin(static_cast<double>(target.width) / w, static_cast<double>(target.height) / h);
    // A 4000x3000 image in a 1920x1920 box takes s = min(0.48, 0.64) = 0.48, which gives
    // 1920x1440.
    return {side_from_f64(w * s), side_from_f64(s * h)};
}

Result<Rgba8Image> apply_resize(Rgba8Image image, const ResizeTarget& target) {
    const auto [width, height] = resized_size(image.width, image.height, target);
    // An unchanged size returns the moved-in image without resampling it.
    if (width == image.width && height == image.height) return image;
    return guard_allocation([&] { return resample_lanczos3(image, width, height); });
}

namespace {

// The f32 compositing of one channel over white, rounded half away from zero and clamped.
constexpr std::uint8_t flatten_channel(unsigned colour, unsigned alpha) {
    const float a = static_cast<float>(alpha) / 255.0f;
    const float white = (1.0f - a) * 255.0f;
    const float product = static_cast<float>(colour) * a;
    // For colour 200 at alpha 128: a is about 0.502, white is 127.0, and the product is about
    // 100.39, so v is about 227.39 and rounds to 227.
    const float v = product + white;
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    const auto whole = static_cast<unsigned>(v);
    // Here v lies between 0 and 255, so truncating and then adding one for a fraction of 0.5 or
    // more rounds half away from zero.
    return static_cast<std::uint8_t>(v - static_cast<float>(whole) >= 0.5f ? whole + 1 : whole);
}

// Every (alpha, colour) pair, evaluated at compile time so that no contraction can alter a result.
constexpr auto FLATTEN_TABLE = [] {
    // The table is indexed [alpha][colour]: the row for alpha 255 maps each colour to itself, and
    // the row for alpha 0 maps every colour to 255.
    std::array<std::array<std::uint8_t, 256>, 256> table{};
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c < 256; ++c) table[a][c] = flatten_channel(c, a);
    return table;
}();

}  // namespace

void flatten_onto_white(Rgba8Image& image) {
    std::uint8_t* p = image.pixels.data();
    // Trailing bytes beyond a multiple of 4 are left untouched.
    const std::size_t pixels = image.pixels.size() / 4;
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
        const auto& row = FLATTEN_TABLE[p[3]];
        p[0] = row[p[0]];
        p[1] = row[p[1]];
        p[2] = row[p[2]];
        p[3] = 255;
    }
}
