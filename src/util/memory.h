// How much memory this process may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/image.h"

/// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t physical_memory();

/// The address-space limit (RLIMIT_AS) in bytes; nothing when there is none.
std::optional<std::uint64_t> address_space_limit();

/// Asks for the whole huge pages inside the block [start, start + size) where the system offers them,
/// so that its first filling takes a page fault every 2 MiB instead of every 4 KiB; best left to
/// memory nothing has touched yet. A refusal costs speed only.
void advise_huge_pages(void* start, std::size_t size);

/// An empty buffer with room for `size` bytes. A large one is asked for in huge pages where the
/// system offers them, so that filling it takes a page fault every 2 MiB instead of every 4 KiB.
/// Throws std::bad_alloc like reserve.
Bytes bytes_with_capacity(std::size_t size);

#include <condition_variable>
#include <cstddef>
#include <mutex>

/// Memory that the workers of a batch share. A worker reserves what its file will take before it
/// starts on it and gives it back when done; a reservation waits while it does not fit beside the
/// ones held, and one larger than the whole budget waits until it can be held alone. Reservations
/// never wait on each other in a circle, so the budget cannot deadlock.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t total) : total_(total) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    /// Held bytes, given back when it goes.
    class Reservation {
    public:
        Reservation(MemoryBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
        Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Reservation& operator=(Reservation&&) = delete;
        Reservation(const Reservation&) = delete;
        ~Reservation() {
            if (budget_ != nullptr) budget_->release(bytes_);
        }

    private:
        MemoryBudget* budget_;
        std::uint64_t bytes_;
    };

    /// Waits until `bytes` fit beside the reservations held (or, larger than the budget, until none
    /// is held) and holds them.
    Reservation reserve(std::uint64_t bytes);

    std::uint64_t total() const { return total_; }

private:
    void release(std::uint64_t bytes);

    const std::uint64_t total_;
    std::mutex lock_;
    std::condition_variable freed_;
    std::uint64_t used_ = 0;
    std::size_t held_ = 0;
};

/// A batch's budget when nothing says otherwise: half the physical memory, at most the
/// address-space limit; 4 GiB when the system says neither.
std::uint64_t default_memory_budget();
