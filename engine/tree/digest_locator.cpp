// digest_locator.cpp: the cells of the locator, in arithmetic modulo 2^31 - 1, and their peeling.
#include "digest_locator.h"

#include <algorithm>

namespace {

// As 2^31 is 1 modulo p, the bits above the low 31 can be added to them. After the first fold of
// any 64-bit x, folded >> 31 is at most 4, so the second leaves at most p + 4 and one subtraction
// is enough.
uint64_t _mod(uint64_t x) {
    const uint64_t folded = (x & kLocatorPrime) + (x >> 31);
    const uint64_t once = (folded & kLocatorPrime) + (folded >> 31);
    return once >= kLocatorPrime ? once - kLocatorPrime : once;
}
uint64_t _mul(uint64_t a, uint64_t b) { return _mod(a * b); }  // both below 2^31
uint64_t _add(uint64_t a, uint64_t b) { return _mod(a + b); }
// b must not exceed p, or the difference would wrap; b = 0 adds p itself, which _mod removes.
uint64_t _sub(uint64_t a, uint64_t b) { return _add(a, kLocatorPrime - b); }
// By Fermat's little theorem a^(p-2) * a is 1 modulo the prime p. The loop squares a for each bit
// of the exponent and multiplies in the squares whose bit is set.
uint64_t _inverse(uint64_t a) {  // a^(p-2), for a != 0
    uint64_t result = 1;
    for (uint64_t e = kLocatorPrime - 2; e != 0; e >>= 1, a = _mul(a, a))
        if (e & 1) result = _mul(result, a);
    return result;
}

uint64_t _value(const TDigest128& digest) {
    uint64_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | digest.bytes[i];
    return _mod(v);
}

uint64_t _mix(uint64_t x) {  // splitmix64's finaliser
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Adds sign * (d, w.d, w^2.d) to cell; sign is +1 or -1.
void _addTo(TLocatorCell& cell, uint64_t w, uint64_t d, bool isSubtract) {
    const uint64_t terms[3] = {d, _mul(w, d), _mul(_mul(w, w), d)};
    for (int k = 0; k < 3; ++k) cell.sums[k] = isSubtract ? _sub(cell.sums[k], terms[k]) : _add(cell.sums[k], terms[k]);
}

bool _isZero(const TLocatorCell& cell) { return cell.sums[0] == 0 && cell.sums[1] == 0 && cell.sums[2] == 0; }

}  // namespace

void TDigestLocator::init(uint64_t elementCount, size_t cellCount) {
    m_elementCount = elementCount;
    m_cells.assign(cellCount, TLocatorCell{{0, 0, 0}});
}

// The cells file index adds to: index itself when there are no more files than cells, else three
// distinct cells drawn from it (or all cells, when there are fewer than three).
size_t TDigestLocator::cellsOf(uint64_t index, size_t out_cells[3]) const {
    const size_t m = m_cells.size();
    if (m == 0) return 0;
    // One cell per file needs no peeling, but index must be below m_elementCount to stay inside
    // the cells.
    if (m_elementCount <= m) {
        out_cells[0] = (size_t)index;
        return 1;
    }
    const size_t count = m < 3 ? m : 3;
    uint64_t x = index;
    for (size_t k = 0; k < count; ++k) {
        for (;;) {
            x = _mix(x);
            const size_t cell = (size_t)(x % m);
            bool isTaken = false;
            for (size_t j = 0; j < k; ++j) isTaken = isTaken || out_cells[j] == cell;
            // A repeated cell is drawn again from the advanced x, so the sequence stays the same
            // for the same index and cell count, as both sketches need.
            if (isTaken) continue;
            out_cells[k] = cell;
            break;
        }
    }
    return count;
}

void TDigestLocator::add(uint64_t index, const TDigest128& digest) {
    size_t cells[3];
    const size_t count = cellsOf(index, cells);
    const uint64_t d = _value(digest);
    for (size_t k = 0; k < count; ++k) _addTo(m_cells[cells[k]], _mod(index + 1), d, false);
}

bool TDigestLocator::locate(const TDigestLocator& expected, const TDigestLocator& found, std::vector<uint64_t>* out) {
    out->clear();
    // cellsOf depends on both counts, so sketches that differ in either cannot be subtracted cell
    // by cell.
    if (expected.m_cells.size() != found.m_cells.size() || expected.m_elementCount != found.m_elementCount)
        return false;
    std::vector<TLocatorCell> diff = found.m_cells;
    for (size_t c = 0; c < diff.size(); ++c)
        for (int k = 0; k < 3; ++k) diff[c].sums[k] = _sub(diff[c].sums[k], expected.m_cells[c].sums[k]);
    for (bool isProgress = true; isProgress;) {
        isProgress = false;
        for (size_t c = 0; c < diff.size(); ++c) {
            const TLocatorCell& cell = diff[c];
            // A zero first sum has no inverse; the cell may still be non-zero in its other sums,
            // which the last loop detects.
            if (cell.sums[0] == 0) continue;
            const uint64_t w = _mul(cell.sums[1], _inverse(cell.sums[0]));
            // A cell with one file left passes: (5, 15, 45) gives w = 15 / 5 = 3, and 3 * 15 = 45.
            // Two files with d = 1 and w = 1 and 2 give (2, 3, 5), where w * 3 is not 5.
            if (w == 0 || w > expected.m_elementCount || _mul(w, cell.sums[1]) != cell.sums[2]) continue;
            size_t cells[3];
            const size_t count = found.cellsOf(w - 1, cells);
            bool isItsCell = false;
            // A mixture of files can pass the test by chance, so the file it names must also be
            // one that adds to this cell.
            for (size_t k = 0; k < count; ++k) isItsCell = isItsCell || cells[k] == c;
            if (!isItsCell) continue;
            // Copied by value, because cell refers into diff and the subtraction below clears it
            // while d is still needed for the other cells.
            const uint64_t d = cell.sums[0];
            for (size_t k = 0; k < count; ++k) _addTo(diff[cells[k]], w, d, true);
            out->push_back(w - 1);
            // Taking a file out may free a cell that this sweep has already passed, so another
            // sweep follows.
            isProgress = true;
        }
    }
    std::sort(out->begin(), out->end());
    for (const TLocatorCell& cell : diff)
        if (!_isZero(cell)) return false;
    return true;
}
