// Rolling checksums: known values, rolling and combining against recomputation in all four
// families, wrap-around of the fast families, and the byte table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "diff/private_diff/limit_mem_diff/adler_roll.h"

namespace {

std::vector<kavren_byte> randomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<kavren_byte> v(size);
    for (kavren_byte& b : v) b = (kavren_byte)rng();
    return v;
}

const kavren_byte* bytesOf(const char* s) { return (const kavren_byte*)s; }

// One family behind a common face, every checksum widened to 64 bits.
struct Family {
    const char* name;
    uint64_t (*append)(uint64_t adler, const kavren_byte* data, size_t len);
    uint64_t (*roll)(uint64_t adler, size_t blockSize, kavren_byte outByte, kavren_byte inByte);
    uint64_t (*combine)(uint64_t left, uint64_t right, size_t lenRight);
};

const Family kFamilies[] = {
    {"adler32",
     [](uint64_t a, const kavren_byte* d, size_t n) -> uint64_t { return adler32_append((uint32_t)a, d, n); },
     [](uint64_t a, size_t n, kavren_byte o, kavren_byte i) -> uint64_t { return adler32_roll((uint32_t)a, n, o, i); },
     [](uint64_t l, uint64_t r, size_t n) -> uint64_t { return adler32_by_combine((uint32_t)l, (uint32_t)r, n); }},
    {"adler64", adler64_append, adler64_roll, adler64_by_combine},
    {"fast_adler32",
     [](uint64_t a, const kavren_byte* d, size_t n) -> uint64_t { return fast_adler32_append((uint32_t)a, d, n); },
     [](uint64_t a, size_t n, kavren_byte o, kavren_byte i) -> uint64_t {
         return fast_adler32_roll((uint32_t)a, n, o, i);
     },
     [](uint64_t l, uint64_t r, size_t n) -> uint64_t { return fast_adler32_by_combine((uint32_t)l, (uint32_t)r, n); }},
    {"fast_adler64", fast_adler64_append, fast_adler64_roll, fast_adler64_by_combine},
};

// Random bytes, and all 0xFF, which drives the sums of the exact families fastest towards their moduli.
std::vector<std::vector<kavren_byte>> sampleInputs() {
    return {randomBytes(300000, 7), std::vector<kavren_byte>(300000, 0xFF)};
}

TEST(AdlerRoll, KnownValues) {
    EXPECT_EQ(adler32_append(1, bytesOf("abc"), 3), 0x024d0127u);
    EXPECT_EQ(adler64_append(1, bytesOf("abc"), 3), 0x0000024d00000127ull);
    EXPECT_EQ(adler32_append(1, bytesOf("Wikipedia"), 9), 0x11E60398u);
    // A single zero byte shows the byte value each fast family takes from the table.
    const kavren_byte zero = 0;
    EXPECT_EQ(fast_adler32_append(1, &zero, 1), 0xa19aa19au);
    EXPECT_EQ(fast_adler64_append(1, &zero, 1), 0xb5e6a19ab5e6a19aull);
}

TEST(AdlerRoll, AppendingNothingReducesTheStartValue) {
    EXPECT_EQ(adler32_append(1, nullptr, 0), 1u);
    EXPECT_EQ(adler32_append(0xFFFFFFFFu, nullptr, 0), (14u << 16) | 14u);  // 65535 mod 65521
    EXPECT_EQ(adler64_append(~0ull, nullptr, 0), (4ull << 32) | 4ull);      // 2^32-1 mod (2^32-5)
    EXPECT_EQ(fast_adler32_append(0xFFFFFFFFu, nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(fast_adler64_append(~0ull, nullptr, 0), ~0ull);
}

// Exact families against a per-byte modular reference, over more than the 2^24 bytes that are
// summed between reductions: catches a wrong reduction schedule, which short inputs never reach.
TEST(AdlerRoll, ExactFamiliesMatchPerByteReduction) {
    const size_t kSize = ((size_t)1 << 24) + 1000;
    for (const std::vector<kavren_byte>& data : {randomBytes(kSize, 5), std::vector<kavren_byte>(kSize, 0xFF)}) {
        uint64_t a32 = 1, b32 = 0, a64 = 1, b64 = 0;
        for (kavren_byte x : data) {
            a32 = (a32 + x) % 65521;
            b32 = (b32 + a32) % 65521;
            a64 = (a64 + x) % 4294967291u;
            b64 = (b64 + a64) % 4294967291u;
        }
        EXPECT_EQ(adler32_append(1, data.data(), data.size()), (uint32_t)(b32 << 16 | a32));
        EXPECT_EQ(adler64_append(1, data.data(), data.size()), b64 << 32 | a64);
    }
}

TEST(AdlerRoll, RollEqualsRecompute) {
    const size_t kWindows[] = {1, 3, 4, 64, 1000, 70000};  // 70000: the window length itself wraps 16 bits
    for (const Family& f : kFamilies) {
        for (const std::vector<kavren_byte>& data : sampleInputs()) {
            for (size_t n : kWindows) {
                SCOPED_TRACE(testing::Message() << f.name << " window " << n);
                uint64_t h = f.append(1, data.data(), n);
                for (size_t i = 0; i < 500 && i + n < data.size(); ++i) {
                    h = f.roll(h, n, data[i], data[i + n]);
                    ASSERT_EQ(h, f.append(1, data.data() + i + 1, n)) << "after rolling out byte " << i;
                }
            }
        }
    }
}

TEST(AdlerRoll, CombineEqualsWhole) {
    for (const Family& f : kFamilies) {
        for (const std::vector<kavren_byte>& data : sampleInputs()) {
            const uint64_t whole = f.append(1, data.data(), data.size());
            for (size_t k : {(size_t)0, (size_t)1, (size_t)5, (size_t)65537, data.size() - 3, data.size()}) {
                SCOPED_TRACE(testing::Message() << f.name << " split at " << k);
                const uint64_t left = f.append(1, data.data(), k);
                const uint64_t right = f.append(1, data.data() + k, data.size() - k);
                EXPECT_EQ(f.combine(left, right, data.size() - k), whole);
                // Appending is the same as continuing from the left checksum.
                EXPECT_EQ(f.append(left, data.data() + k, data.size() - k), whole);
            }
        }
    }
}

// The fast families let both halves wrap: sums over more than 2^16 or 2^32 worth of table values
// must still agree with a plain wrapping reference.
TEST(AdlerRoll, FastFamiliesWrapAround) {
    const std::vector<kavren_byte> data = randomBytes(1 << 20, 11);
    uint16_t a16 = 1, b16 = 0;
    uint32_t a32 = 1, b32 = 0;
    for (kavren_byte x : data) {
        a16 = (uint16_t)(a16 + _private_fast_adler32_table[x]);
        b16 = (uint16_t)(b16 + a16);
        a32 += _private_fast_adler64_table[x];
        b32 += a32;
    }
    EXPECT_EQ(fast_adler32_append(1, data.data(), data.size()), (uint32_t)b16 << 16 | a16);
    EXPECT_EQ(fast_adler64_append(1, data.data(), data.size()), (uint64_t)b32 << 32 | a32);
}

TEST(AdlerRoll, ByteTable) {
    const uint32_t* t = _private_fast_adler64_table;
    EXPECT_EQ(t[0], 0xb5e6a199u);
    EXPECT_EQ(t[1], 0xe9834671u);
    EXPECT_EQ(t[2], 0x8c715a7fu);
    EXPECT_EQ(t[3], 0x0914fc22u);
    EXPECT_EQ(t[4], 0x62abb5afu);
    EXPECT_EQ(t[254], 0x8cf682e4u);
    EXPECT_EQ(t[255], 0xa1606c21u);
    EXPECT_EQ(std::set<uint32_t>(t, t + 256).size(), 256u);

    const uint16_t* t16 = _private_fast_adler32_table;
    EXPECT_EQ(t16[0], 0xa199u);
    EXPECT_EQ(t16[1], 0xb5e6u);
    EXPECT_EQ(t16[2], 0x4671u);
    EXPECT_EQ(t16[3], 0xe983u);
    EXPECT_EQ(std::set<uint16_t>(t16, t16 + 256).size(), 256u);
    // The 16-bit table is the little-endian view of the first 512 bytes of the 32-bit one.
    for (int k = 0; k < 128; ++k) {
        ASSERT_EQ(t16[2 * k], (uint16_t)(t[k] & 0xFFFF));
        ASSERT_EQ(t16[2 * k + 1], (uint16_t)(t[k] >> 16));
    }
}

}  // namespace
