// huge_pages.h: memory for the large arrays of the diff side (the suffix array, the LZMA2 encoder's
// match-finder tables), and asking the system for 2 MiB pages for memory that is read at random. A
// random read in an array of hundreds of MiB touches a new 4 KiB page at almost every step, and the
// translation misses cost about as much as the data itself; 2 MiB pages keep the whole array's
// translations in the processor's table. A fresh 2 MiB page can cost far more than its 4 KiB pages
// (on some virtual machines about 20 ms), so memory is asked for them only where the reads they
// speed up are many. Nothing changes in the contents; where the system has no such pages the memory
// stays as it is.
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

// size bytes, uninitialised, aligned to 2 MiB pages once it holds one, so that all of it can be
// backed by them; throws std::bad_alloc.
void* allocLargeArray(size_t size);

// An array of n elements of T (trivially constructible), uninitialised.
template <class T>
TLargeArray<T> newLargeArray(size_t n) {
    return TLargeArray<T>((T*)allocLargeArray(n * sizeof(T)));
}

// size bytes like allocLargeArray, which the system is asked to back with 2 MiB pages as they are
// first written, where it can; null when the memory cannot be had.
void* allocHugePageMemory(size_t size) noexcept;

}  // namespace mordu_private

#endif
