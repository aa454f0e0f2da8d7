#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <sched.h>

#include "util/processors.h"

namespace {

// The CPUs of the mask, in order.
std::vector<int> cpus_of(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// The processors available while the calling thread may run only on these CPUs; nothing when the
// mask cannot be set.
std::optional<unsigned> available_on(const std::vector<int>& cpus, const cpu_set_t& saved) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const unsigned count = available_processors();
    EXPECT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    return count;
}

}  // namespace

// Under `taskset` the process may use only some of the machine's processors: those are counted.
TEST(AvailableProcessors, CountsTheAffinityMask) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    const std::vector<int> cpus = cpus_of(saved);
    ASSERT_FALSE(cpus.empty());
    const unsigned all = available_processors();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, cpus.size());  // a CPU quota may lower it further

    EXPECT_EQ(available_on({cpus.front()}, saved), 1u);
    EXPECT_EQ(available_on({cpus.back()}, saved), 1u);
    if (cpus.size() >= 2) {
        EXPECT_EQ(available_on({cpus[0], cpus[1]}, saved), std::min(2u, all));
    }
    EXPECT_EQ(available_processors(), all);  // the mask is back
}

TEST(AvailableProcessors, QuotaOfACgroupRoundedUp) {
    struct Case {
        const char* cpu_max;
        std::optional<unsigned> processors;
    };
    const Case cases[] = {
        {"max 100000", std::nullopt},      // no quota
        {"max 100000\n", std::nullopt},
        {"150000 100000", 2u},             // one and a half processors: two
        {"50000 100000", 1u},              // half a processor: one
        {"100000 100000", 1u},
        {"200000 100000\n", 2u},           // as the file ends
        {"400000 50000", 8u},
        {"1 1000000", 1u},
        {"", std::nullopt},
        {"100000", std::nullopt},          // no period
        {"100000 0", std::nullopt},
        {"0 100000", std::nullopt},
        {"abc 100000", std::nullopt},
        {"100000 10x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu_max);
        EXPECT_EQ(quota_processors(c.cpu_max), c.processors);
    }
}
