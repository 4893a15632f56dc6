// The cache of old-data blocks: what it reads from the old stream, and what it serves from memory.
#include <gtest/gtest.h>

#include "patch/old_block_cache.h"
#include "patch_test_support.h"

using namespace patch_test;

namespace {

struct CacheFixture {
    CacheFixture(kavren_StreamPos_t oldSize, size_t memSize) : old(nullptr, oldSize), mem(memSize) {
        cache = _oldBlockCache_init(&old.stream, mem.data(), mem.data() + mem.size());
    }
    // Reads n bytes at pos through the cache and checks them.
    bool read(kavren_StreamPos_t pos, size_t n) {
        Bytes out(n);
        if (!cache->stream.read(&cache->stream, pos, out.data(), out.data() + n)) return false;
        EXPECT_EQ(out, generatedBytes(pos, n)) << pos;
        return true;
    }
    RecordingInput old;
    Bytes mem;
    TOldBlockCache* cache;
};

const size_t kOneSet = 8 * (16 + 4096) + 256;

TEST(OldBlockCache, ShortReadsComeFromBlocksReadOnce) {
    CacheFixture f(65536, 4 * kOneSet);
    ASSERT_NE(f.cache, nullptr);
    EXPECT_EQ(f.cache->stream.streamSize, 65536u);
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(f.read(100, 1));
        EXPECT_TRUE(f.read(200, 7));
        EXPECT_TRUE(f.read(4090, 10));  // across two blocks
    }
    ASSERT_EQ(f.old.reads.size(), 2u);
    EXPECT_EQ(f.old.reads[0].pos, 0u);
    EXPECT_EQ(f.old.reads[0].length, 4096u);
    EXPECT_EQ(f.old.reads[1].pos, 4096u);
    EXPECT_EQ(f.old.reads[1].length, 4096u);
}

TEST(OldBlockCache, ReadsOfABlockOrMoreAndTheTailBlock) {
    CacheFixture f(10000, kOneSet);
    EXPECT_TRUE(f.read(1, 4096));  // straight to the old stream
    EXPECT_TRUE(f.read(9999, 1));  // the last block holds 1808 bytes
    EXPECT_TRUE(f.read(0, 0));
    EXPECT_FALSE(f.read(9999, 2));  // past the end
    ASSERT_EQ(f.old.reads.size(), 2u);
    EXPECT_EQ(f.old.reads[0].pos, 1u);
    EXPECT_EQ(f.old.reads[0].length, 4096u);
    EXPECT_EQ(f.old.reads[1].pos, 8192u);
    EXPECT_EQ(f.old.reads[1].length, 1808u);
}

TEST(OldBlockCache, TheLeastRecentlyUsedBlockOfASetMakesRoom) {
    CacheFixture f(20 * 4096, kOneSet);  // one set of eight blocks
    ASSERT_NE(f.cache, nullptr);
    ASSERT_EQ(f.cache->setCount, 1u);
    for (kavren_StreamPos_t block = 0; block < 8; ++block) EXPECT_TRUE(f.read(block * 4096, 1));
    EXPECT_TRUE(f.read(0, 1));         // block 0 is used again: block 1 is now the oldest
    EXPECT_TRUE(f.read(8 * 4096, 1));  // replaces block 1
    EXPECT_EQ(f.old.reads.size(), 9u);
    EXPECT_TRUE(f.read(0, 1));
    EXPECT_EQ(f.old.reads.size(), 9u);
    EXPECT_TRUE(f.read(4096, 1));
    EXPECT_EQ(f.old.reads.size(), 10u);
}

TEST(OldBlockCache, AFailedReadFailsAndCachesNothing) {
    CacheFixture f(65536, kOneSet);
    f.old.failAt = 0;
    EXPECT_FALSE(f.read(10, 1));
    f.old.failAt = SIZE_MAX;
    EXPECT_TRUE(f.read(10, 1));
    EXPECT_EQ(f.old.reads.size(), 1u);
}

TEST(OldBlockCache, MemoryForLessThanOneSetHoldsNoCache) {
    RecordingInput old(nullptr, 100);
    Bytes mem(kavren_oldBlockCache_minMemSize() - 9);
    EXPECT_EQ(_oldBlockCache_init(&old.stream, mem.data(), mem.data() + mem.size()), nullptr);
    Bytes enough(kavren_oldBlockCache_minMemSize());
    EXPECT_NE(_oldBlockCache_init(&old.stream, enough.data(), enough.data() + enough.size()), nullptr);
}

// Both patchers, given a block too small for their other old-data caches, read short covers through
// old-data blocks: every old read is one aligned block, each block read once.
TEST(OldBlockCache, BothPatchersReadShortCoversThroughBlocks) {
    const Bytes oldData = randomBytes(1 << 20, 11);
    std::vector<kavren_TCover> covers;
    Bytes newData;
    for (size_t i = 0; i < 3000; ++i) {
        const kavren_StreamPos_t oldPos = (i % 2 == 0 ? 4096 * 3 : 4096 * 200) + (i * 13) % 3000;
        covers.push_back({oldPos, newData.size(), 5});
        newData.insert(newData.end(), oldData.begin() + oldPos, oldData.begin() + oldPos + 5);
    }
    const auto expectBlockReads = [](const RecordingInput& in) {
        for (const RecordingInput::Read& r : in.reads) {
            EXPECT_EQ(r.pos % 4096, 0u);
            EXPECT_EQ(r.length, 4096u);
        }
        EXPECT_LE(in.reads.size(), 4u);  // the blocks of the two regions
    };
    {
        const Bytes diff = makeSingleDiff(oldData, newData, covers);
        RecordingInput oldIn(&oldData, 0);
        MemInput diffIn(diff);
        MemOutput out(newData.size());
        TestListener listener(12288 + 200000);
        ASSERT_TRUE(patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1));
        EXPECT_TRUE(out.bytes == newData);
        expectBlockReads(oldIn);
    }
    {
        const Bytes diff = makeCompressedDiff(oldData, newData, covers);
        RecordingInput oldIn(&oldData, 0);
        MemInput diffIn(diff);
        MemOutput out(newData.size());
        Bytes block(24576 + 200000);
        ASSERT_TRUE(patch_decompress_with_cache(&out.stream, &oldIn.stream, &diffIn.stream, nullptr, block.data(),
                                                block.data() + block.size()));
        EXPECT_TRUE(out.bytes == newData);
        expectBlockReads(oldIn);
    }
}

}  // namespace
