// The in-memory diff whose covers may also copy the new bytes already written: its covers copy a
// rewritten block again from its first copy, never read a new byte before it is written, and the
// patcher that reads its output back makes the new data in every memory plan.
#include <gtest/gtest.h>

#include "../../../fuzz/fuzz_common.h"
#include "compress_plugin_demo.h"
#include "decompress_plugin_demo.h"
#include "diff/diff.h"
#include "patch_test_support.h"
#include "tree/segment_stream.h"

using patch_test::Bytes;

namespace {

// Old data, and new data that edits it and holds a block of new bytes three times, the later copies
// edited here and there, as a release that ships each rewritten function in several variants.
struct TRewrittenPair {
    Bytes oldData = patch_test::randomBytes(300000, 1);
    Bytes newData;
    TRewrittenPair() {
        const Bytes block = patch_test::randomBytes(5000, 2);
        for (int copy = 0; copy < 3; ++copy) {
            newData.insert(newData.end(), oldData.begin() + copy * 20000, oldData.begin() + copy * 20000 + 15000);
            Bytes edited = block;
            for (size_t i = 700 * (size_t)copy; copy > 0 && i < edited.size(); i += 1500) edited[i] ^= 0x55;
            newData.insert(newData.end(), edited.begin(), edited.end());
        }
    }
};

Bytes diffReadingWritten(const TRewrittenPair& pair) {
    Bytes both = pair.oldData;
    both.insert(both.end(), pair.newData.begin(), pair.newData.end());
    Lzma2CompressPlugin plugin;
    Lzma2CompressPlugin_initForDiff(&plugin, 1, nullptr);
    Bytes diff;
    const kavren_byte* newData = both.data() + pair.oldData.size();
    create_single_compressed_diff_reading_written(both.data(), newData, both.data() + both.size(), diff, &plugin.base,
                                                  1 << 18, kDiffMinCoverScore, 1);
    return diff;
}

// The covers of a single compressed diff that read old data at or past oldSize.
size_t coversReadingPast(const Bytes& diff, const Bytes& oldData, kavren_StreamPos_t oldSize, const Bytes& newData) {
    struct TCount {
        kavren_StreamPos_t oldSize;
        size_t count = 0;
    } count{oldSize};
    TCoverVisitor visitor(&count, [](void* context, const kavren_TCover& c) {
        TCount* self = (TCount*)context;
        if (c.oldPos + c.length > self->oldSize) ++self->count;
    });
    Bytes both = oldData;
    both.insert(both.end(), newData.begin(), newData.end());
    patch_test::MemInput diffIn(diff), oldIn(both);
    patch_test::MemOutput out(newData.size());
    patch_test::TestListener listener(patch_test::kModuleExtraMem, lzma2DecompressPlugin_forVerify());
    EXPECT_TRUE(patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, &visitor, 1));
    EXPECT_EQ(out.bytes, newData);
    return count.count;
}

}  // namespace

TEST(DiffReadingWritten, CopiesRewrittenBytesFromTheirFirstCopyAndPatchesInEveryMemoryPlan) {
    const TRewrittenPair pair;
    const Bytes diff = diffReadingWritten(pair);
    EXPECT_GE(coversReadingPast(diff, pair.oldData, pair.oldData.size(), pair.newData), 2u);
    // The module's block (old data read directly), one with room for a cache of old-data blocks, and one
    // for the whole old data.
    for (size_t extra : {(size_t)16384, (size_t)16384 + 150000, (size_t)8 << 20}) {
        patch_test::MemInput diffIn(diff), oldIn(pair.oldData);
        vorlix_fuzz::ReadBackOutput out(pair.newData.size());
        patch_test::TestListener listener(extra, lzma2DecompressPlugin_forVerify());
        kavren_TPatchReason reason = kavren_kPatchOk;
        EXPECT_TRUE(_patch_single_stream_mt(&listener, &out.out, &oldIn.stream, &diffIn.stream, 0, nullptr, 1, &reason,
                                            &out.in))
            << extra << " " << kavren_patchReasonName(reason);
        EXPECT_EQ(out.bytes, pair.newData) << extra;
    }
}
