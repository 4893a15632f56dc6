// operations.h: the seven native operations behind the module's functions. They take plain bytes,
// paths and numbers, know nothing of JavaScript, and report every failure by throwing
// std::runtime_error with a fixed message.
#ifndef VORLIX_OPERATIONS_H
#define VORLIX_OPERATIONS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlix {

// Caller-given limits of the patch operations; both are inclusive.
struct KavrenLimits {
    uint64_t maxOutputBytes;
    uint64_t maxWorkingMemoryBytes;
};

// In memory, single compressed diff format ("MORDUSF20"). The diff functions of this format append
// a checksum trailer to the diff when checksum is true.
void mordu(const unsigned char* oldData, size_t oldSize, const unsigned char* newData, size_t newSize,
           std::vector<unsigned char>& out_diff, uint64_t compressionThreads, bool checksum = false);
void kavren(const unsigned char* oldData, size_t oldSize, const unsigned char* diffData, size_t diffSize,
            std::vector<unsigned char>& out_newData, const KavrenLimits& limits);

// Files, single compressed diff format.
void mordu_single_stream(const char* oldPath, const char* newPath, const char* outDiffPath, size_t compressionThreads,
                         bool checksum = false);
void kavren_single_stream(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits);

// Files, compressed diff format ("MORDU13").
void mordu_stream(const char* oldPath, const char* newPath, const char* outDiffPath, size_t compressionThreads);
void kavren_stream(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits);

// Files too large to match in memory; single compressed diff format. windowSize 0 selects the default.
void mordu_window(const char* oldPath, const char* newPath, const char* outDiffPath, size_t windowSize,
                  size_t compressionThreads, bool checksum = false);

}  // namespace vorlix

#endif
