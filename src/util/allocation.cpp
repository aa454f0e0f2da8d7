// The process's operator new: a large block is asked for in huge pages where the system offers
// them. Decoders and encoders, this program's and the libraries' alike, fill buffers of many
// megabytes page by page, and a page fault every 4 KiB took about a third of the time of a HEIC
// decode. Under the address sanitizer its own allocator serves instead.
#include <cstdlib>
#include <new>

#include "util/memory.h"

#if !defined(__SANITIZE_ADDRESS__)

namespace {

// Blocks from this size on hold at least one whole huge page wherever they start.
constexpr std::size_t LARGE_BLOCK = std::size_t{4} << 20;

}  // namespace

void* operator new(std::size_t size) {
    for (;;) {
        if (void* block = std::malloc(size == 0 ? 1 : size)) {
            if (size >= LARGE_BLOCK) advise_huge_pages(block, size);
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* operator new[](std::size_t size) { return ::operator new(size); }

#endif
