#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fmt/bytes.h"
#include "core/image.h"

// The container tests read and write through these helpers at ordinary offsets; what they cannot
// reach is a range whose end lies beyond 64 bits.
TEST(ByteReader, RangesNeverWrapAround) {
    const Bytes data(16, 0);
    const ByteReader reader{data};
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t offset, length;
        bool fits;
    };
    const Case cases[] = {
        {0, 16, true},   {16, 0, true},   {15, 1, true},  {0, 0, true},
        {16, 1, false},  {17, 0, false},  {0, 17, false}, {1, 16, false},
        {MAX, 2, false}, {2, MAX, false}, {MAX, MAX, false}, {MAX - 7, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length);
        EXPECT_EQ(reader.fits(c.offset, c.length), c.fits);
    }
}
