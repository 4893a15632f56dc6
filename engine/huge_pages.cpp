// huge_pages.cpp: 2 MiB-aligned allocations, and asking for transparent huge pages.
#include "huge_pages.h"

#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace mordu_private {

namespace {

// Blocks under 2 MiB come from malloc and larger ones from aligned_alloc, so one free releases
// either kind; the huge-page variant adds only advice to the system, whose refusal is ignored.
constexpr size_t kHugePageSize = (size_t)2 << 20;

}  // namespace

void TLargeArrayFree::operator()(void* p) const { std::free(p); }

void* allocLargeArray(size_t size) {
    if (size < kHugePageSize) {
        // malloc(0) may return null, which would pass for a failure.
        void* p = std::malloc(size == 0 ? 1 : size);
        if (!p) throw std::bad_alloc();
        return p;
    }
    // Rounds up to whole pages, so 3 MiB becomes 4 MiB.
    const size_t rounded = (size + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
    // A sum that wrapped around comes out smaller than size.
    if (rounded < size) throw std::bad_alloc();
    void* p = std::aligned_alloc(kHugePageSize, rounded);
    if (!p) throw std::bad_alloc();
    return p;
}

void* allocHugePageMemory(size_t size) noexcept {
    void* p;
    try {
        p = allocLargeArray(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    const size_t pagedSize = (size + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
    if (size >= kHugePageSize) (void)madvise(p, pagedSize, MADV_HUGEPAGE);
#endif
    return p;
}

}  // namespace mordu_private
