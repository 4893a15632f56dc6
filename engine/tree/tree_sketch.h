// tree_sketch.h: a sketch of a set of entries from which the patch learns how the entries it finds
// differ from the ones the diff expects, in a few bytes whatever the sets' sizes: the sketches of two
// sets that differ in at most `capacity` values give those values, and a sketch takes 4 bytes per
// unit of capacity.
//
// An entry is a value of 32 bits (never 0), read as an element of the field GF(2^32) (polynomials over
// GF(2) modulo x^32 + x^7 + x^3 + x^2 + 1). The sketch of a set holds the sums over its values of
// their odd powers v, v^3, ..., v^(2c-1) for capacity c. Sums in GF(2^32) are exclusive-ors, so the
// sketch of the symmetric difference of two sets is the exclusive-or of their sketches, and a value
// added twice is gone. From the odd power sums of a difference the even ones follow (s_2k = s_k^2), and
// Berlekamp-Massey finds the polynomial whose roots are the inverses of the difference's values, of
// degree at most c when the difference has at most c values (as in the decoding of BCH codes). The patch
// does not need to find those roots in the whole field: it knows the values it found, and tests each.
// A larger difference is seen as one of more than c values, or (rarely) as a wrong smaller one, which
// the callers' counts and set digests refuse.
#ifndef VORLIX_TREE_SKETCH_H
#define VORLIX_TREE_SKETCH_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "checksum/digest.h"

// A sketch stored in a manifest has at most this capacity.
constexpr uint64_t kTreeSketchMaxCapacity = 64;
// The stored form of a power sum: 4 bytes, most significant first.
constexpr size_t kTreeSketchValueSize = 4;

// The value of an entry whose digest is given: its first 4 bytes, most significant first (1 for 0).
uint32_t treeSketchValue(const TDigest128& digest);

class TTreeSketch {
public:
    explicit TTreeSketch(size_t capacity = 0) : m_sums(capacity, 0) {}
    size_t capacity() const { return m_sums.size(); }
    // Adds value to the set, or takes it out when it is in it.
    void toggle(uint32_t value);
    // Makes this the sketch of the symmetric difference with other's set (of the same capacity).
    void merge(const TTreeSketch& other);
    bool isEmpty() const;
    const std::vector<uint32_t>& sums() const { return m_sums; }
    std::vector<uint32_t>& sums() { return m_sums; }

private:
    std::vector<uint32_t> m_sums;  // the sums of v^1, v^3, ..., v^(2c-1)
};

// The values of a difference, as the sketch of the difference gives them.
class TTreeSketchDifference {
public:
    // False when the difference has more values than the sketch's capacity (or its sums make no
    // difference of at most that many values).
    bool decode(const TTreeSketch& difference);
    // How many values the difference has.
    size_t count() const { return m_locator.size() - 1; }
    // Whether value is one of them.
    bool holds(uint32_t value) const;

private:
    std::vector<uint32_t> m_locator = {1};  // coefficients of its polynomial, the constant first
};

#endif
