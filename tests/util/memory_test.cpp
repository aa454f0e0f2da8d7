#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "util/memory.h"

TEST(BytesWithCapacity, EmptyWithRoomToFillWithoutMoving) {
    // Below a huge page, exactly one, and several with ragged ends.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{2} << 20,
                                   (std::size_t{5} << 20) + 12345}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        Bytes bytes = bytes_with_capacity(size);
        EXPECT_TRUE(bytes.empty());
        ASSERT_GE(bytes.capacity(), size);
        const std::uint8_t* start = bytes.data();
        for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
        EXPECT_EQ(bytes.data(), start);
        for (std::size_t i = 0; i < size; i += 4093) ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 7));
    }
}
