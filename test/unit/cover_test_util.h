// cover_test_util.h: covers as comparable, printable triples for the search and match-block tests.
#ifndef VORLIX_COVER_TEST_UTIL_H
#define VORLIX_COVER_TEST_UTIL_H

#include <array>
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

#endif
