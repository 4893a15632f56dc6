// heap_release.h: handing the pages of freed heap memory back to the system between the phases of a
// diff. The C library keeps freed heap memory for later allocations and returns little of it; a
// phase that allocates its large tables by fresh mappings (the LZMA2 encoder's match finder) cannot
// use it, so the peak would be both.
#ifndef VORLIX_HEAP_RELEASE_H
#define VORLIX_HEAP_RELEASE_H

namespace mordu_private {

// Returns the whole free pages of the heap to the system where the C library can (glibc); elsewhere
// does nothing. Nothing in use moves.
void releaseFreeHeapPages();

}  // namespace mordu_private

#endif
