#include "util/memory.h"

#include <sys/resource.h>
#include <unistd.h>

std::uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> address_space_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

MemoryBudget::Reservation MemoryBudget::reserve(std::uint64_t bytes) {
    std::unique_lock guard(lock_);
    freed_.wait(guard, [&] { return held_ == 0 || (used_ <= total_ && bytes <= total_ - used_); });
    used_ += bytes;
    ++held_;
    return Reservation(*this, bytes);
}

void MemoryBudget::release(std::uint64_t bytes) {
    {
        std::lock_guard guard(lock_);
        used_ -= bytes;
        --held_;
    }
    freed_.notify_all();
}

std::uint64_t default_memory_budget() {
    constexpr std::uint64_t FALLBACK = std::uint64_t{4} << 30;
    const std::uint64_t physical = physical_memory();
    std::uint64_t budget = physical > 0 ? physical / 2 : FALLBACK;
    if (const auto limit = address_space_limit(); limit && *limit < budget) budget = *limit;
    return budget;
}
