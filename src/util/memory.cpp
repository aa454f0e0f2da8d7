/*
 * Sizes memory for a batch from the machine's physical memory and its RLIMIT_AS, asks for huge
 * pages over a block's aligned interior, and implements MemoryBudget's blocking reserve and
 * release. reserve waits on freed_ under lock_ until the request fits beside the reservations held
 * or none is held. release, run by a Reservation's destructor, subtracts the bytes and wakes every
 * waiter so each rechecks its own fit.
 */
#include "util/memory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The size of the kernel's transparent huge pages on x86-64 and most 64-bit systems.
constexpr std::uintptr_t HUGE_PAGE_BYTES = std::uintptr_t{2} << 20;

}  // namespace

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

void advise_huge_pages(void* start, std::size_t size) {
    // Only whole huge pages inside the block can be advised; untouched memory takes the advice for
    // its first fault.
    if (size < HUGE_PAGE_BYTES) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    // Rounds the start up and the end down to 2 MiB: begin 0x1F0000 and size 0x400000 give first
    // 0x200000 and last 0x400000, one huge page; a block spanning no aligned page advises nothing.
    const std::uintptr_t first = (begin + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE_BYTES - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

Bytes bytes_with_capacity(std::size_t size) {
    Bytes bytes;
    bytes.reserve(size);
    advise_huge_pages(bytes.data(), size);
    return bytes;
}

MemoryBudget::Reservation MemoryBudget::reserve(std::uint64_t bytes) {
    std::unique_lock guard(lock_);
    // held_ == 0 lets an oversize request through alone; used_ <= total_ keeps total_ - used_ from
    // wrapping after one did (total 8, used 10).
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
    // Notified outside the lock, and all waiters, since a release may fit some requests and not
    // others.
    freed_.notify_all();
}

std::uint64_t default_memory_budget() {
    constexpr std::uint64_t FALLBACK = std::uint64_t{4} << 30;
    const std::uint64_t physical = physical_memory();
    std::uint64_t budget = physical > 0 ? physical / 2 : FALLBACK;
    // The address-space limit caps half the physical memory, or the 4 GiB fallback when physical
    // memory is unknown.
    if (const auto limit = address_space_limit(); limit && *limit < budget) budget = *limit;
    return budget;
}
