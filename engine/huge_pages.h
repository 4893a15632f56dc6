// huge_pages.h: memory for the large, randomly read arrays of the diff side (the suffix array, the
// old data it indexes, the LZMA2 encoder's match-finder tables), and moving it onto 2 MiB pages where
// the system offers them. A lookup in a
// suffix array of hundreds of MiB touches a new 4 KiB page at almost every step, and the translation
// misses cost about as much as the data itself; 2 MiB pages keep the whole array's translations in
// the processor's table. The move costs a copy of the memory and the kernel's work for the pages:
// it pays only where lookups are many, which the caller judges. Nothing changes in the contents;
// where the system has no such pages the memory stays as it is.
#ifndef VORLIX_HUGE_PAGES_H
#define VORLIX_HUGE_PAGES_H

#include <cstddef>
#include <memory>

namespace mordu_private {

struct TLargeArrayFree {
    void operator()(void* p) const;
};

template <class T>
using TLargeArray = std::unique_ptr<T[], TLargeArrayFree>;

// size bytes, uninitialised, aligned to 2 MiB pages once it holds one, so that collapseToHugePages
// can move all of it; throws std::bad_alloc.
void* allocLargeArray(size_t size);

// An array of n elements of T (trivially constructible), uninitialised.
template <class T>
TLargeArray<T> newLargeArray(size_t n) {
    return TLargeArray<T>((T*)allocLargeArray(n * sizeof(T)));
}

// size bytes like allocLargeArray, which the system is asked to back with 2 MiB pages as they are
// first written, where it can; null when the memory cannot be had. For memory read at random that
// is still to be written: the asking costs nothing where there are no such pages, where the
// collapse of memory in use costs a copy.
void* allocHugePageMemory(size_t size) noexcept;

// Moves the whole 2 MiB pages of [data, data + size) onto 2 MiB pages where the system can (the
// contents stay as they are); a best effort that may do nothing.
void collapseToHugePages(const void* data, size_t size);

}  // namespace mordu_private

#endif
