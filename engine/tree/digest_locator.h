// digest_locator.h: names the files whose digests differ from the ones a tree diff was made with,
// from a sketch of a few hundred bytes instead of a digest per file. A set digest over all the files'
// digests tells whether any differs; the locator tells which, up to about a third of its cell count
// (every one when there are no more files than cells).
//
// Each file i (0-based, in the order of its set) adds its digest's value h (the first 4 bytes, most
// significant first, modulo the prime p = 2^31 - 1) to three cells chosen by i (to cell i alone when
// the files are no more than the cells): each cell holds the sums of h, w.h and w^2.h modulo p, with
// w = i + 1. A file whose value happens to equal the right one modulo p is not named (about one in
// 2^31); the set digest still refuses it. The patcher builds the same cells from the digests it finds; in the difference of the
// two, a cell that one differing file alone reaches holds (d, w.d, w^2.d), which gives w, and so i;
// taking that file out of its other cells frees further cells, until none is left or none can be read.
#ifndef VORLIX_DIGEST_LOCATOR_H
#define VORLIX_DIGEST_LOCATOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "checksum/digest.h"

constexpr uint64_t kLocatorPrime = ((uint64_t)1 << 31) - 1;
// The stored form of a cell: its three sums, each as 4 bytes, most significant first.
constexpr size_t kLocatorCellSize = 12;
// A set of this many files or more has no locator: its indices would not all be told apart.
constexpr uint64_t kLocatorMaxElements = kLocatorPrime - 1;

struct TLocatorCell {
    uint64_t sums[3];  // each below kLocatorPrime
};

class TDigestLocator {
public:
    // cellCount cells for elementCount files; cellCount may be 0 (nothing can be named).
    void init(uint64_t elementCount, size_t cellCount);
    void add(uint64_t index, const TDigest128& digest);

    uint64_t elementCount() const { return m_elementCount; }
    const std::vector<TLocatorCell>& cells() const { return m_cells; }
    std::vector<TLocatorCell>& cells() { return m_cells; }

    // The files whose digests in found (built from the digests the patcher found) differ from those
    // in expected (read from the diff), in ascending order. False when not all of them could be
    // named: out then holds those that could.
    static bool locate(const TDigestLocator& expected, const TDigestLocator& found, std::vector<uint64_t>* out);

private:
    size_t cellsOf(uint64_t index, size_t out_cells[3]) const;

    uint64_t m_elementCount = 0;
    std::vector<TLocatorCell> m_cells;
};

// The cell count a diff gives the locator of a set of elementCount files: one cell per file up to
// maxCells.
inline size_t locatorCellCount(uint64_t elementCount, size_t maxCells) {
    if (elementCount >= kLocatorMaxElements) return 0;
    return elementCount < maxCells ? (size_t)elementCount : maxCells;
}

#endif
