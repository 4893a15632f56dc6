// cover_test_util.h: shared fixtures of the search and match-block tests: covers as comparable,
// printable triples, and random bytes.
#ifndef VORLIX_COVER_TEST_UTIL_H
#define VORLIX_COVER_TEST_UTIL_H

#include <array>
#include <random>
#include <vector>

#include "patch/patch_types.h"

// {oldPos, newPos, length}
typedef std::array<kavren_StreamPos_t, 3> TCoverTriple;

inline TCoverTriple coverTriple(const kavren_TCover& c) { return TCoverTriple{c.oldPos, c.newPos, c.length}; }

inline std::vector<TCoverTriple> coverTriples(const std::vector<kavren_TCover>& covers) {
    std::vector<TCoverTriple> triples;
    for (const kavren_TCover& c : covers) triples.push_back(coverTriple(c));
    return triples;
}

typedef std::vector<kavren_byte> Bytes;
typedef std::vector<kavren_TCover> Covers;
typedef std::vector<TCoverTriple> Triples;

inline Bytes randomBytes(std::mt19937& rng, size_t n, int lo = 0, int hi = 255) {
    std::uniform_int_distribution<int> d(lo, hi);
    Bytes b(n);
    for (auto& x : b) x = (kavren_byte)d(rng);
    return b;
}

#endif
