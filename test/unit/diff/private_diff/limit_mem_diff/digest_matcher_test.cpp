// Block digest matcher: block size and edge sizes, the old data's end-aligned last block, the
// minimum cover length, linking to the previous cover's diagonal, runs of equal blocks, edited
// random data, the index order, the Bloom filter's bits, and read failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/private_diff/limit_mem_diff/digest_match_private_types.h"
#include "diff/private_diff/limit_mem_diff/digest_matcher.h"
#include "patch/streams.h"

using namespace mordu_private;

namespace {

typedef std::vector<kavren_byte> Bytes;

Bytes randomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(size);
    for (kavren_byte& b : v) b = (kavren_byte)rng();
    return v;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes slice(const Bytes& v, size_t from, size_t to) { return Bytes(v.begin() + from, v.begin() + to); }

std::vector<kavren_TCover> matchCovers(const Bytes& oldData, const Bytes& newData, size_t blockSize = 64) {
    kavren_TStreamInput oldStream, newStream;
    mem_as_hStreamInput(&oldStream, oldData.data(), oldData.data() + oldData.size());
    mem_as_hStreamInput(&newStream, newData.data(), newData.data() + newData.size());
    std::vector<kavren_TCover> covers = {{1, 2, 3}};  // must be cleared
    get_match_covers_by_stream(&newStream, &oldStream, covers, blockSize, nullptr);
    return covers;
}

// Every cover an exact match of at least 16 bytes, sorted by newPos, no overlap in the new data.
// Returns the number of new bytes covered.
size_t expectSaneCovers(const Bytes& oldData, const Bytes& newData, const std::vector<kavren_TCover>& covers) {
    size_t covered = 0;
    kavren_StreamPos_t lastNewEnd = 0;
    for (const kavren_TCover& c : covers) {
        EXPECT_GE(c.length, 16u);
        EXPECT_GE(c.newPos, lastNewEnd);
        EXPECT_LE(c.newPos + c.length, newData.size());
        EXPECT_LE(c.oldPos + c.length, oldData.size());
        if (c.newPos + c.length > newData.size() || c.oldPos + c.length > oldData.size()) return covered;
        EXPECT_EQ(0, memcmp(&oldData[c.oldPos], &newData[c.newPos], c.length))
            << "cover {" << c.oldPos << ", " << c.newPos << ", " << c.length << "} is not an exact match";
        lastNewEnd = c.newPos + c.length;
        covered += c.length;
    }
    return covered;
}

void expectCovers(const std::vector<kavren_TCover>& covers, const std::vector<kavren_TCover>& expected) {
    ASSERT_EQ(covers.size(), expected.size());
    for (size_t i = 0; i < covers.size(); ++i) {
        EXPECT_EQ(covers[i].oldPos, expected[i].oldPos) << "cover " << i;
        EXPECT_EQ(covers[i].newPos, expected[i].newPos) << "cover " << i;
        EXPECT_EQ(covers[i].length, expected[i].length) << "cover " << i;
    }
}

TEST(DigestMatcher, AdjustsTheBlockSizeToTheOldData) {
    struct Case {
        kavren_StreamPos_t oldSize;
        size_t requested;
        size_t blockSize;
        kavren_StreamPos_t blockCount;
    };
    const Case cases[] = {
        {0, 64, 4, 0},               // no old data: no blocks at all
        {63, 64, 64, 0},             // shorter than a block
        {100, 64, 64, 2},            // the last block overlaps the first
        {1000, 256, 64, 16},         // small old data caps the block size at 64
        {1 << 20, 4096, 4096, 256},  // ... and 1 MiB at 16384
        {1 << 20, 100000, 16384, 64},
        {1000, 1, 4, 250},  // never below 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "old size " << c.oldSize << ", requested " << c.requested);
        const Bytes oldData(c.oldSize, 7);
        kavren_TStreamInput oldStream, newStream;
        mem_as_hStreamInput(&oldStream, oldData.data(), oldData.data() + oldData.size());
        mem_as_hStreamInput(&newStream, oldData.data(), oldData.data() + oldData.size());
        TDigestMatcher matcher(&oldStream, &newStream, c.requested, mordu_kDefaultMTSets);
        EXPECT_EQ(matcher.blockSize(), c.blockSize);
        EXPECT_EQ(matcher.blockCount(), c.blockCount);
    }
}

TEST(DigestMatcher, InputsShorterThanABlockGiveNoCovers) {
    const Bytes data = randomBytes(1000, 1);
    EXPECT_TRUE(matchCovers(slice(data, 0, 63), data).empty());
    EXPECT_TRUE(matchCovers(data, slice(data, 0, 63)).empty());
    EXPECT_TRUE(matchCovers(Bytes(), data).empty());
    EXPECT_TRUE(matchCovers(data, Bytes()).empty());
}

// Sizes around a block and beyond the 256 KiB caches, which then slide and grow during extension.
TEST(DigestMatcher, EqualDataIsOneCover) {
    for (size_t size : {(size_t)64, (size_t)65, (size_t)1000, (size_t)(3 << 20) + 17}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        const Bytes data = randomBytes(size, 2);
        expectCovers(matchCovers(data, data), {{0, 0, size}});
    }
}

// 1000 = 15 * 64 + 40: the last block starts at 936 and overlaps block 14. New data ending with the
// old data's last 100 bytes can only be found through it.
TEST(DigestMatcher, FindsTheOldDataTailThroughTheEndAlignedBlock) {
    const Bytes oldData = randomBytes(1000, 3);
    Bytes prefix = randomBytes(500, 4);
    prefix.back() = (kavren_byte)~oldData[899];
    expectCovers(matchCovers(oldData, concat({prefix, slice(oldData, 900, 1000)})), {{900, 500, 100}});
}

// With 4-byte blocks a 12-byte match holds whole blocks yet is too short to pay for itself.
TEST(DigestMatcher, NeverEmitsMatchesShorterThan16Bytes) {
    Bytes oldData(200);
    for (size_t i = 0; i < oldData.size(); ++i) oldData[i] = (kavren_byte)i;  // no value repeats
    const Bytes gap(10, 0xF0);                                                // a value old data lacks
    const Bytes newData =
        concat({gap, slice(oldData, 40, 52), gap, slice(oldData, 100, 120), gap, slice(oldData, 160, 175), gap});
    expectCovers(matchCovers(oldData, newData, 4), {{100, 32, 20}});
}

// Old data holds R[1000, 2000) twice: in place and as a copy at 2040, whose blocks the scan meets
// first after a changed byte at new 1000. Staying on the first cover's diagonal costs no jump, so
// the in-place match replaces the copy unless it is clearly shorter.
TEST(DigestMatcher, LinksToThePreviousCoversDiagonalWhenThatIsCheaper) {
    const Bytes r = randomBytes(2000, 5);
    Bytes newData = r;
    newData[1000] ^= 0xFF;
    struct Case {
        const char* name;
        bool isInPlaceCut;  // the in-place continuation differs from new data at 1500
        kavren_TCover second;
    };
    const Case cases[] = {
        {"in-place match as long as the copy", false, {1001, 1001, 999}},
        {"in-place match much shorter", true, {2041, 1001, 999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes inPlace = r;
        if (c.isInPlaceCut) inPlace[1500] ^= 0xFF;
        const Bytes oldData = concat({inPlace, randomBytes(40, 6), slice(r, 1000, 2000), randomBytes(500, 7)});
        expectCovers(matchCovers(oldData, newData), {{0, 0, 1000}, c.second});
    }
}

// A 256 KiB run of zeros gives 4096 blocks of one digest; the one taken must lie near the previous
// cover's diagonal (diagonal 0 before the first cover), not anywhere in the run.
TEST(DigestMatcher, RunsOfEqualBlocksPreferThePreviousDiagonal) {
    const Bytes oldData = concat({randomBytes(65536, 8), Bytes(262144, 0), randomBytes(65536, 9)});

    // Zeros at new 100000: block 1563 (old 100032) is the first zero block on or after diagonal 0.
    Bytes unmatched = randomBytes(100000, 10);
    unmatched.back() = 1;
    expectCovers(matchCovers(oldData, concat({unmatched, Bytes(5000, 0)})), {{100032, 100000, 5000}});

    // After a changed byte inside the run the scan stays on the diagonal it was on.
    Bytes newData = oldData;
    const size_t changed = 65536 + 100000;
    newData[changed] = 1;
    expectCovers(matchCovers(oldData, newData),
                 {{0, 0, changed}, {changed + 1, changed + 1, newData.size() - changed - 1}});
}

TEST(DigestMatcher, RunsOfEqualBytesInBothGiveSaneCovers) {
    std::mt19937 rng(10);
    const Bytes oldData = concat({Bytes(300000, 0), randomBytes(5000, 11), Bytes(100000, 0xAA), Bytes(7000, 0)});
    Bytes newData = concat({Bytes(50000, 0xAA), Bytes(400000, 0), randomBytes(100, 12), Bytes(2000, 0xAA)});
    for (int i = 0; i < 50; ++i) newData[rng() % newData.size()] = (kavren_byte)rng();
    const std::vector<kavren_TCover> covers = matchCovers(oldData, newData);
    const size_t covered = expectSaneCovers(oldData, newData, covers);
    EXPECT_GT(covered, newData.size() * 9 / 10);
}

// New data from old data of 2 MiB by scattered replacements, insertions, deletions and moved runs.
TEST(DigestMatcher, EditedRandomDataIsMostlyCoveredByExactMatches) {
    std::mt19937 rng(13);
    const Bytes oldData = randomBytes(2 << 20, 14);
    Bytes newData;
    size_t pos = 0;
    while (pos < oldData.size()) {
        const size_t run = std::min<size_t>(2000 + rng() % 30000, oldData.size() - pos);
        const size_t from = rng() % 8 == 0 ? rng() % (oldData.size() - run) : pos;
        newData.insert(newData.end(), oldData.begin() + from, oldData.begin() + from + run);
        pos += run;
        switch (rng() % 3) {
            case 0:
                for (int i = rng() % 40; i >= 0; --i) newData.push_back((kavren_byte)rng());
                break;
            case 1:
                pos += rng() % 40;
                break;
            default:
                for (int i = rng() % 40; i >= 0; --i) newData.push_back((kavren_byte)rng()), ++pos;
        }
    }
    const std::vector<kavren_TCover> covers = matchCovers(oldData, newData);
    const size_t covered = expectSaneCovers(oldData, newData, covers);
    EXPECT_GT(covered, newData.size() * 97 / 100);
}

TEST(DigestMatcher, IndexOrdersBlocksLikeSuffixesOfTheirDigests) {
    struct Case {
        std::vector<uint64_t> digests;
        size_t lookAhead;
        std::vector<uint32_t> order;
    };
    const Case cases[] = {
        {{7, 7, 7}, 257, {2, 1, 0}},  // equal sequences: shorter (later) first
        {{7, 3, 7}, 257, {1, 2, 0}},  // block 2 has nothing after it to compare
        {{5, 9, 5, 2, 5, 9}, 257, {3, 2, 4, 0, 5, 1}},
        {{1, 1, 1, 1, 2}, 1, {2, 1, 0, 3, 4}},  // one block ahead: 0, 1, 2 tie (larger first), 3 sees the 2
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> order(c.digests.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), TIndex_comp<uint32_t>{c.digests.data(), c.digests.size(), c.lookAhead});
        EXPECT_EQ(order, c.order);
    }
}

// The run lengths only speed the comparison up: the order must be the one without them.
TEST(DigestMatcher, IndexOrderIsTheSameWhenComparingRunByRun) {
    std::mt19937 rng(15);
    std::vector<uint64_t> digests;
    while (digests.size() < 5000) digests.insert(digests.end(), 1 + rng() % 600, rng() % 3);
    const size_t n = digests.size();
    std::vector<kavren_byte> runs(n);
    runs[n - 1] = 1;
    for (size_t k = n - 1; k > 0; --k) runs[k - 1] = digests[k - 1] == digests[k] && runs[k] < 255 ? runs[k] + 1 : 1;
    for (size_t lookAhead : {(size_t)3, (size_t)257, (size_t)1000}) {
        std::vector<uint32_t> plain(n), byRuns(n);
        for (uint32_t i = 0; i < n; ++i) plain[i] = byRuns[i] = i;
        std::sort(plain.begin(), plain.end(), TIndex_comp<uint32_t>{digests.data(), n, lookAhead});
        std::sort(byRuns.begin(), byRuns.end(), TIndex_comp<uint32_t>{digests.data(), n, lookAhead, runs.data()});
        EXPECT_EQ(plain, byRuns) << "looking " << lookAhead << " blocks ahead";
    }
}

TEST(DigestMatcher, BloomFilterBitsAndSize) {
    struct Bits {
        uint64_t digest, bit1, bit2, bit3;
    };
    const Bits bits[] = {
        {0x0000000000000000ull, 0x0000000000000000ull, 0xffffffffffffffffull, 0xf7e009772aeaa2abull},
        {0x0000000000000001ull, 0x0000000000000001ull, 0x00000000000ffffeull, 0x0000000015515fbcull},
        {0x0123456789abcdefull, 0x01234565cf2102fcull, 0x5555555555443210ull, 0x2e6fcc1dadfaddd7ull},
        {0xffffffffffffffffull, 0xfffffe0000000000ull, 0xfffffffffff00000ull, 0xf7e009771fbbf8eaull},
    };
    for (const Bits& b : bits) {
        EXPECT_EQ(TBloomFilter::bit1(b.digest), b.bit1);
        EXPECT_EQ(TBloomFilter::bit2(b.digest), b.bit2);
        EXPECT_EQ(TBloomFilter::bit3(b.digest), b.bit3);
    }

    EXPECT_EQ(TBloomFilter::getMask(0), 1023u);
    EXPECT_EQ(TBloomFilter::getMask(64), 1023u);  // 16 bits per block fit in 1024
    EXPECT_EQ(TBloomFilter::getMask(65), 2047u);
    EXPECT_EQ(TBloomFilter::getMask(128), 2047u);
    EXPECT_EQ(TBloomFilter::getMask(129), 4095u);
    EXPECT_EQ(TBloomFilter::getMask((kavren_StreamPos_t)1 << 30), ((size_t)1 << 34) - 1);
    try {
        TBloomFilter::getMask((kavren_StreamPos_t)1 << 62);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TBloomFilter::getMask() bitSize too large error!");
    }

    TBloomFilter filter;
    filter.init(1000);
    std::mt19937_64 rng(16);
    std::vector<uint64_t> inserted(1000);
    for (uint64_t& d : inserted) filter.insert(d = rng());
    for (uint64_t d : inserted) EXPECT_TRUE(filter.is_hit(d));
    size_t falseHits = 0;
    for (int i = 0; i < 100000; ++i) falseHits += filter.is_hit(rng());
    EXPECT_LT(falseHits, 2000u);  // about 0.5% at 16 bits per digest
}

// An input stream that refuses every read after the first `allowedReads`.
struct TFailingStream {
    kavren_TStreamInput base;
    const kavren_TStreamInput* src;
    int allowedReads;

    TFailingStream(const kavren_TStreamInput* source, int reads) : src(source), allowedReads(reads) {
        base.streamHandle = this;
        base.streamSize = source->streamSize;
        base.read = _read;
    }
    static kavren_BOOL _read(const kavren_TStreamInput* stream, kavren_StreamPos_t pos, kavren_byte* out,
                             kavren_byte* out_end) {
        TFailingStream* self = (TFailingStream*)stream->streamHandle;
        if (self->allowedReads-- <= 0) return kavren_FALSE;
        return self->src->read(self->src, pos, out, out_end);
    }
};

// Every failure leaves the cover list empty, also when covers were found before it.
TEST(DigestMatcher, ReadFailuresRaiseTheirMessages) {
    const Bytes oldData = randomBytes(1563 * 64, 17);  // whole blocks only: hashed in one read
    // Pieces from all over the old data, each needing old bytes that are not cached yet.
    Bytes scattered;
    for (size_t from : {0, 50000, 10000, 60000, 20000, 70000}) {
        const Bytes piece = slice(oldData, from, from + 3000);
        scattered = concat({scattered, piece, randomBytes(100, (uint32_t)from)});
    }
    kavren_TStreamInput oldSource, sameSource, scatteredSource;
    mem_as_hStreamInput(&oldSource, oldData.data(), oldData.data() + oldData.size());
    mem_as_hStreamInput(&sameSource, oldData.data(), oldData.data() + oldData.size());
    mem_as_hStreamInput(&scatteredSource, scattered.data(), scattered.data() + scattered.size());
    struct Case {
        const char* name;
        const kavren_TStreamInput* newSource;
        int oldReads, newReads;
        const char* message;
    };
    const Case cases[] = {
        {"old data while hashing", &sameSource, 0, 100, "_getBlocksHash_thread() streamData->read error!"},
        {"new data while scanning", &sameSource, 100, 0, "TStreamCache::_resetPos_continue() stream->read() error!"},
        {"old data while verifying", &sameSource, 1, 100, "TStreamCache::_resetPos_continue() stream->read() error!"},
        {"old data after a first cover", &scatteredSource, 3, 100,
         "TStreamCache::_resetPos_continue() stream->read() error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFailingStream oldStream(&oldSource, c.oldReads), newStream(c.newSource, c.newReads);
        std::vector<kavren_TCover> covers = {{1, 2, 3}};
        try {
            get_match_covers_by_stream(&newStream.base, &oldStream.base, covers, 64, nullptr);
            FAIL() << "expected an error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(covers.empty());
    }
    // The scattered pieces do give six covers when nothing fails.
    EXPECT_EQ(matchCovers(oldData, scattered).size(), 6u);
}

}  // namespace
