// heap_release.cpp: the free heap pages back to the system, with glibc's malloc_trim.
#include "heap_release.h"

#include <cstdlib>  // names the C library (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mordu_private {

void releaseFreeHeapPages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace mordu_private
