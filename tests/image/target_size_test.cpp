#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "enc/encode.h"
#include "image/messages.h"
#include "image/target_size.h"
#include "support.h"

namespace {

// A scripted probe encoder: the output length is a function of the quality; every call is logged.
struct ScriptedEncoder {
    std::function<std::size_t(int)> length_of;
    int fail_at_call = 0;  // 1-based; 0 = never
    std::vector<int> calls;

    ProbeEncoder encoder() {
        return [this](std::uint8_t q) -> Result<Bytes> {
            calls.push_back(q);
            if (static_cast<int>(calls.size()) == fail_at_call) return fail_library("probe broke");
            return Bytes(length_of(q), q);  // every byte holds the quality, so the buffer names its probe
        };
    }
};

}  // namespace

TEST(TargetSizeSearch, ProbeSequencesAndResults) {
    struct Case {
        const char* name;
        std::function<std::size_t(int)> length_of;
        std::uint64_t budget;
        std::vector<int> probes;
        int quality;
        bool met;
    };
    const Case cases[] = {
        {"every probe fits", [](int q) { return std::size_t(q) * 10; }, 100000, {50, 73, 85, 91, 94, 95}, 95, true},
        {"no probe fits", [](int q) { return std::size_t(q) * 10 + 1000; }, 100, {50, 27, 16, 10, 7, 6, 5}, 5, false},
        {"fits up to 66", [](int q) { return std::size_t(q) * 10; }, 665, {50, 73, 62, 68, 65, 67, 66}, 66, true},
        {"length equal to the budget fits", [](int q) { return std::size_t(q) * 10; }, 660, {50, 73, 62, 68, 65, 67, 66}, 66, true},
        // Lengths that shrink as the quality rises: the longest fit is the earliest, lowest probe.
        {"longest fit wins, not highest quality", [](int q) { return std::size_t(200 - q); }, 1000, {50, 73, 85, 91, 94, 95}, 50, true},
        // Every length equal: the earlier probe stays both as best and as smallest.
        {"equal fitting lengths keep the earlier probe", [](int) { return std::size_t(7); }, 7, {50, 73, 85, 91, 94, 95}, 50, true},
        {"equal missing lengths keep the earlier probe", [](int) { return std::size_t(8); }, 7, {50, 27, 16, 10, 7, 6, 5}, 50, false},
        // Outputs that do not shrink with the quality: the shortest one seen is returned.
        {"shortest miss wins", [](int q) { return std::size_t(q == 16 ? 900 : 1000); }, 100, {50, 27, 16, 10, 7, 6, 5}, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEncoder script{c.length_of, 0, {}};
        const auto result = search_target_size(script.encoder(), c.budget);
        ASSERT_TRUE(result.has_value()) << user_message(result.error());
        EXPECT_EQ(script.calls, c.probes);
        EXPECT_EQ(result->quality, c.quality);
        EXPECT_EQ(result->target_met, c.met);
        EXPECT_EQ(result->bytes, Bytes(c.length_of(c.quality), static_cast<std::uint8_t>(c.quality)));
    }
}

TEST(TargetSizeSearch, EncoderFailureEndsTheSearchAtOnce) {
    ScriptedEncoder script{[](int q) { return std::size_t(q); }, 3, {}};
    const auto result = search_target_size(script.encoder(), 1000);
    ASSERT_FALSE(result.has_value());
    // The failure comes back unchanged.
    EXPECT_EQ(result.error(), (Error{ErrorKind::Library, "probe broke", 0}));
    EXPECT_EQ(user_message(result.error()), "处理失败：probe broke");
    EXPECT_EQ(script.calls, (std::vector<int>{50, 73, 85}));
}

TEST(TargetSizeSearch, RealSearchReturnsTheEncodedProbe) {
    const Rgba8Image image = test_support::gradient_image(48, 40);
    const auto low = encode_image(image, "jpeg", 5, false);
    const auto high = encode_image(image, "jpeg", 95, false);
    ASSERT_TRUE(low && high);
    const std::uint64_t budget = (low->size() + high->size()) / 2;

    const auto result = encode_to_target_size(image, "jpeg", budget);
    ASSERT_TRUE(result.has_value()) << user_message(result.error());
    EXPECT_TRUE(result->target_met);
    EXPECT_LE(result->bytes.size(), budget);
    EXPECT_GT(result->quality, 5);
    EXPECT_LT(result->quality, 95);
    EXPECT_EQ(result->bytes, *encode_image(image, "jpeg", result->quality, false));
    const auto next = encode_image(image, "jpeg", static_cast<std::uint8_t>(result->quality + 1), false);
    EXPECT_GT(next->size(), budget);

    // The search never encodes losslessly: a PNG search returns a palette PNG (colour type 3).
    const auto png = encode_to_target_size(image, "png", 1 << 20);
    ASSERT_TRUE(png.has_value()) << user_message(png.error());
    ASSERT_GT(png->bytes.size(), 25u);
    EXPECT_EQ(png->bytes[25], 3);
    EXPECT_EQ(png->quality, 95);
}

TEST(TargetSizeSearch, RealEncoderFailureIsPassedOn) {
    // WebP cannot hold a side above 16383 pixels.
    const auto result = encode_to_target_size(test_support::solid_image(16384, 1, 9, 9, 9, 255), "webp", 1 << 20);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), encode_image(test_support::solid_image(16384, 1, 9, 9, 9, 255), "webp", 50, false).error());
    EXPECT_EQ(user_message(result.error()), MSG_PROCESSING_FAILED);
}

namespace {

// A scripted probe encoder that may be called from several threads at once: the output length is
// a function of the quality, one quality may fail, and every call is logged.
struct ConcurrentScript {
    std::function<std::size_t(int)> length_of;
    int failing_quality = -1;
    std::mutex lock;
    std::multiset<int> calls;

    ProbeEncoder encoder() {
        return [this](std::uint8_t q) -> Result<Bytes> {
            {
                const std::lock_guard guard(lock);
                calls.insert(q);
            }
            if (q == failing_quality) return fail_library("probe " + std::to_string(q) + " broke");
            return Bytes(length_of(q), q);
        };
    }
};

// The probes a search makes one at a time, in order, and its result.
struct InTurn {
    std::vector<int> probes;
    Result<EncodeResult> result;
};

InTurn search_in_turn(const std::function<std::size_t(int)>& length_of, std::uint64_t budget, int failing_quality) {
    std::vector<int> probes;
    const ProbeEncoder encode = [&](std::uint8_t q) -> Result<Bytes> {
        probes.push_back(q);
        if (q == failing_quality) return fail_library("probe " + std::to_string(q) + " broke");
        return Bytes(length_of(q), q);
    };
    auto result = search_target_size(encode, budget);
    return {probes, std::move(result)};
}

}  // namespace

TEST(TargetSizeSearch, RunningAheadMeasuresTheSameProbesAndGivesTheSameResult) {
    const auto linear = [](int q) { return std::size_t(q) * 10; };
    struct Case {
        const char* name;
        std::function<std::size_t(int)> length_of;
        std::uint64_t budget;
        int failing_quality;  // -1: none
    };
    const Case cases[] = {
        {"every probe fits", linear, 100000, -1},
        {"no probe fits", [](int q) { return std::size_t(q) * 10 + 1000; }, 100, -1},
        {"fits up to 66", linear, 665, -1},
        {"length equal to the budget fits", linear, 660, -1},
        {"fits up to 6", linear, 65, -1},
        {"longest fit wins, not highest quality", [](int q) { return std::size_t(200 - q); }, 1000, -1},
        {"equal fitting lengths keep the earlier probe", [](int) { return std::size_t(7); }, 7, -1},
        {"equal missing lengths keep the earlier probe", [](int) { return std::size_t(8); }, 7, -1},
        {"shortest miss wins", [](int q) { return std::size_t(q == 16 ? 900 : 1000); }, 100, -1},
        // 27 follows 50 only when 50 misses: encoded ahead, never measured, so its failure plays no part.
        {"a probe never measured fails", linear, 100000, 27},
        {"the third probe measured fails", linear, 100000, 85},
        {"the last probe measured fails", linear, 665, 66},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InTurn in_turn = search_in_turn(c.length_of, c.budget, c.failing_quality);
        ConcurrentScript script{c.length_of, c.failing_quality, {}, {}};
        const auto ahead = search_target_size(script.encoder(), c.budget, true);

        ASSERT_EQ(ahead.has_value(), in_turn.result.has_value());
        if (ahead) {
            EXPECT_EQ(ahead->bytes, in_turn.result->bytes);
            EXPECT_EQ(ahead->quality, in_turn.result->quality);
            EXPECT_EQ(ahead->target_met, in_turn.result->target_met);
        } else {
            EXPECT_EQ(ahead.error(), in_turn.result.error());
        }
        // Every probe measured in turn is encoded ahead once; the others are the probes that would
        // have followed a measured one on the other outcome, one per round of two measured probes.
        for (const int q : in_turn.probes) EXPECT_EQ(script.calls.count(q), 1u) << "quality " << q;
        EXPECT_GT(script.calls.size(), in_turn.probes.size());
        EXPECT_LE(script.calls.size(), in_turn.probes.size() + (in_turn.probes.size() + 1) / 2 + 1);
        for (const int q : script.calls) EXPECT_EQ(script.calls.count(q), 1u) << "quality " << q << " twice";
    }
}

TEST(TargetSizeSearch, EncoderThreadsChangeNeitherTheProbesNorTheResult) {
    EXPECT_FALSE(plan_search(0).run_ahead);
    EXPECT_FALSE(plan_search(1).run_ahead);
    EXPECT_EQ(plan_search(1).probe_threads, 1u);
    const Rgba8Image image = test_support::gradient_image(96, 64);
    for (const char* format : {"png", "jpeg", "webp"}) {
        SCOPED_TRACE(format);
        const auto low = encode_image(image, format, 5, false);
        const auto high = encode_image(image, format, 95, false);
        ASSERT_TRUE(low && high);
        const std::uint64_t budget = (low->size() + high->size()) / 2;
        const auto alone = encode_to_target_size(image, format, budget, 1);
        ASSERT_TRUE(alone.has_value()) << user_message(alone.error());
        for (unsigned threads : {2u, 3u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const auto spread = encode_to_target_size(image, format, budget, threads);
            ASSERT_TRUE(spread.has_value()) << user_message(spread.error());
            EXPECT_EQ(spread->bytes, alone->bytes);
            EXPECT_EQ(spread->quality, alone->quality);
            EXPECT_EQ(spread->target_met, alone->target_met);
        }
    }
}
