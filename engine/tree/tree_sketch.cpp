// tree_sketch.cpp: arithmetic in GF(2^32), the power sums, and Berlekamp-Massey.
#include "tree_sketch.h"

namespace {

// x^32 + x^7 + x^3 + x^2 + 1 without its x^32 term.
constexpr uint64_t kFieldPolynomialLow = 0x8D;

uint64_t _carrylessMultiply(uint64_t a, uint32_t b) {
    uint64_t product = 0;
    for (; b != 0; b >>= 1, a <<= 1)
        if (b & 1) product ^= a;
    return product;
}

// The product modulo the field polynomial: the bits from 32 up are folded back twice (the first fold
// leaves at most 7 of them).
uint32_t _multiply(uint32_t a, uint32_t b) {
    uint64_t product = _carrylessMultiply(a, b);
    for (int fold = 0; fold < 2; ++fold)
        product = (product & 0xffffffffu) ^ _carrylessMultiply(kFieldPolynomialLow, (uint32_t)(product >> 32));
    return (uint32_t)product;
}

uint32_t _inverse(uint32_t a) {  // a^(2^32 - 2), for a != 0
    uint32_t result = 1;
    for (uint32_t e = 0xfffffffeu; e != 0; e >>= 1, a = _multiply(a, a))
        if (e & 1) result = _multiply(result, a);
    return result;
}

}  // namespace

uint32_t treeSketchValue(const TDigest128& digest) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | digest.bytes[i];
    return v == 0 ? 1 : v;
}

void TTreeSketch::toggle(uint32_t value) {
    const uint32_t square = _multiply(value, value);
    uint32_t power = value;
    for (uint32_t& sum : m_sums) {
        sum ^= power;
        power = _multiply(power, square);
    }
}

void TTreeSketch::merge(const TTreeSketch& other) {
    for (size_t k = 0; k < m_sums.size() && k < other.m_sums.size(); ++k) m_sums[k] ^= other.m_sums[k];
}

bool TTreeSketch::isEmpty() const {
    for (uint32_t sum : m_sums)
        if (sum != 0) return false;
    return true;
}

bool TTreeSketchDifference::decode(const TTreeSketch& difference) {
    const size_t capacity = difference.capacity();
    // All power sums s_1 .. s_2c: the odd ones stored, s_2k = s_k^2.
    std::vector<uint32_t> s(2 * capacity);
    for (size_t k = 0; k < capacity; ++k) s[2 * k] = difference.sums()[k];
    for (size_t j = 2; j <= 2 * capacity; j += 2) s[j - 1] = _multiply(s[j / 2 - 1], s[j / 2 - 1]);
    std::vector<uint32_t> c = {1}, b = {1};
    size_t length = 0, shift = 1;
    uint32_t lastDiscrepancy = 1;
    for (size_t n = 0; n < s.size(); ++n) {
        uint32_t d = s[n];
        for (size_t i = 1; i <= length && i < c.size(); ++i) d ^= _multiply(c[i], s[n - i]);
        if (d == 0) {
            ++shift;
            continue;
        }
        const uint32_t factor = _multiply(d, _inverse(lastDiscrepancy));
        const std::vector<uint32_t> previous = c;
        if (c.size() < b.size() + shift) c.resize(b.size() + shift, 0);
        for (size_t i = 0; i < b.size(); ++i) c[i + shift] ^= _multiply(factor, b[i]);
        if (2 * length <= n) {
            length = n + 1 - length;
            b = previous;
            lastDiscrepancy = d;
            shift = 1;
        } else {
            ++shift;
        }
    }
    c.resize(length + 1, 0);
    m_locator = {1};
    if (length > capacity || c[length] == 0) return false;
    m_locator = c;
    return true;
}

bool TTreeSketchDifference::holds(uint32_t value) const {
    // The polynomial at 1/value, times value^count: the coefficients taken as highest first.
    uint32_t r = m_locator[0];
    for (size_t i = 1; i < m_locator.size(); ++i) r = _multiply(r, value) ^ m_locator[i];
    return m_locator.size() > 1 && r == 0;
}
