#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "util/memory.h"

namespace {

// How long a test waits for a reservation that must be granted: it only guards against a hang.
constexpr auto HANG_GUARD = std::chrono::seconds(60);

// A reservation asked for on a thread of its own and held until finish().
class HeldOnAThread {
public:
    HeldOnAThread(MemoryBudget& budget, std::uint64_t bytes)
        : thread_([this, &budget, bytes] {
              const auto held = budget.reserve(bytes);
              std::unique_lock guard(lock_);
              granted_ = true;
              changed_.notify_all();
              changed_.wait(guard, [this] { return release_; });
          }) {}
    ~HeldOnAThread() { finish(); }
    HeldOnAThread(const HeldOnAThread&) = delete;
    HeldOnAThread& operator=(const HeldOnAThread&) = delete;

    /// Whether the reservation has been granted by now.
    bool granted() {
        std::lock_guard guard(lock_);
        return granted_;
    }
    /// Waits until the reservation is granted; false when it never was (a hang).
    bool wait_until_granted() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, HANG_GUARD, [this] { return granted_; });
    }
    /// Gives the reservation back (once granted) and waits until it is gone.
    void finish() {
        {
            std::lock_guard guard(lock_);
            release_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool granted_ = false;
    bool release_ = false;
    std::thread thread_;  // last: it starts once everything above is made
};

// Gives a reservation that must wait every chance to be granted wrongly before it is checked.
void let_it_run() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

TEST(MemoryBudget, ReservationsThatFitAreHeldAtOnce) {
    MemoryBudget budget(100);
    HeldOnAThread a(budget, 30), b(budget, 70), c(budget, 0);
    EXPECT_TRUE(a.wait_until_granted());
    EXPECT_TRUE(b.wait_until_granted());
    EXPECT_TRUE(c.wait_until_granted());
    // The budget is full: one byte more waits until something is given back.
    HeldOnAThread d(budget, 1);
    let_it_run();
    EXPECT_FALSE(d.granted());
    a.finish();
    EXPECT_TRUE(d.wait_until_granted());
}

TEST(MemoryBudget, ReservationThatDoesNotFitWaitsUntilEnoughIsGivenBack) {
    MemoryBudget budget(100);
    HeldOnAThread first(budget, 60), second(budget, 30);
    ASSERT_TRUE(first.wait_until_granted());
    ASSERT_TRUE(second.wait_until_granted());
    HeldOnAThread waiting(budget, 50);
    let_it_run();
    EXPECT_FALSE(waiting.granted());
    second.finish();  // 40 free: still not enough
    let_it_run();
    EXPECT_FALSE(waiting.granted());
    first.finish();
    EXPECT_TRUE(waiting.wait_until_granted());
}

TEST(MemoryBudget, ReservationLargerThanTheWholeBudgetRunsAlone) {
    MemoryBudget budget(100);
    auto small = std::make_unique<HeldOnAThread>(budget, 1);
    ASSERT_TRUE(small->wait_until_granted());
    HeldOnAThread huge(budget, 500);
    let_it_run();
    EXPECT_FALSE(huge.granted());  // waits until nothing else is held
    small.reset();
    ASSERT_TRUE(huge.wait_until_granted());
    // While it is held, nothing else is.
    HeldOnAThread after(budget, 1);
    let_it_run();
    EXPECT_FALSE(after.granted());
    huge.finish();
    EXPECT_TRUE(after.wait_until_granted());
}

// Workers that reserve all sorts of sizes over and over all finish (the test would hang on a
// deadlock), and at no moment do the held reservations exceed the budget unless one is held alone.
TEST(MemoryBudget, ManyWorkersNeverDeadlockNorExceedTheBudget) {
    constexpr std::uint64_t TOTAL = 100;
    MemoryBudget budget(TOTAL);
    EXPECT_EQ(budget.total(), TOTAL);
    std::atomic<std::uint64_t> in_use{0};
    std::atomic<int> holders{0};
    std::atomic<int> breaches{0};
    std::atomic<int> rounds{0};
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < 8; ++w) {
            workers.emplace_back([&, w] {
                constexpr std::uint64_t SIZES[] = {0, 10, 35, 60, 99, 100, 101, 250};
                for (int i = 0; i < 300; ++i) {
                    const std::uint64_t bytes = SIZES[(w * 3 + i) % 8];
                    const auto held = budget.reserve(bytes);
                    const int together = holders.fetch_add(1) + 1;
                    const std::uint64_t used = in_use.fetch_add(bytes) + bytes;
                    if (together > 1 && used > TOTAL) ++breaches;
                    if (i % 16 == 0) std::this_thread::yield();
                    in_use.fetch_sub(bytes);
                    holders.fetch_sub(1);
                    ++rounds;
                }
            });
        }
    }
    EXPECT_EQ(rounds.load(), 8 * 300);
    EXPECT_EQ(breaches.load(), 0);
}

TEST(MemoryBudget, DefaultIsHalfThePhysicalMemoryAtMostTheAddressSpaceLimit) {
    const std::uint64_t physical = physical_memory();
    if (physical == 0) GTEST_SKIP() << "the system does not say its memory";
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    if (saved.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "address space already limited";
    EXPECT_FALSE(address_space_limit().has_value());
    EXPECT_EQ(default_memory_budget(), physical / 2);

    // Nothing is allocated while the limit is in force.
    rlimit tight = saved;
    tight.rlim_cur = physical / 4;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const std::optional<std::uint64_t> limit = address_space_limit();
    const std::uint64_t budget = default_memory_budget();
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(limit, physical / 4);
    EXPECT_EQ(budget, physical / 4);
}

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

namespace {

// The flags of the mapping that holds `address`, from /proc/self/smaps ("" when none is found).
[[maybe_unused]] std::string mapping_flags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t low = 0, high = 0;
        if (std::sscanf(line.c_str(), "%zx-%zx ", &low, &high) == 2 && line.find('-') < line.find(' ')) {
            inside = low <= at && at < high;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return "";
}

}  // namespace

// Large blocks from operator new (the program's vectors and the libraries' planes) are filled in
// huge pages where the system offers them; small ones are left to the allocator as they are.
TEST(OperatorNew, LargeBlocksAreAdvisedForHugePages) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own allocator serves operator new";
#else
    const auto large = std::make_unique<std::uint8_t[]>(std::size_t{16} << 20);
    const std::string flags = mapping_flags(large.get() + (std::size_t{8} << 20));
    ASSERT_FALSE(flags.empty()) << "no mapping found in /proc/self/smaps";
    EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
#endif
}
