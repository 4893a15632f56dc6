// pending_operations.cpp: diff operations whose engines are still being built.
#include <stdexcept>

#include "operations.h"

namespace vorlix {

// Each diff entry point below goes straight to this one throw, so a call ends in the same
// std::runtime_error whatever its arguments, null or empty ones included.
static void _notBuiltYet() { throw std::runtime_error("diff operations are not built yet."); }

// The parameters are unnamed and untouched, so the caller's output vector keeps its contents when
// the exception leaves.
void mordu(const unsigned char*, size_t, const unsigned char*, size_t, std::vector<unsigned char>&, uint64_t) {
    _notBuiltYet();
}
void mordu_single_stream(const char*, const char*, const char*, size_t) { _notBuiltYet(); }
void mordu_stream(const char*, const char*, const char*, size_t) { _notBuiltYet(); }
void mordu_window(const char*, const char*, const char*, size_t, size_t) { _notBuiltYet(); }

}  // namespace vorlix
