// verify_fuzz.cpp: the patchers with every cache plan, compared with each other, and the
// verification of what they produce. A compressed diff goes through patch_decompress and
// patch_decompress_with_cache with blocks from the smallest to the verification's 8 MiB; a single
// compressed diff through the single-stream patcher with blocks from the smallest to the smallest
// step cache and the verification's. All must agree; a diff that patched must then verify.
#include <cstdlib>
#include <memory>

#include "decompress_plugin_demo.h"
#include "diff/check_diff.h"
#include "fuzz_common.h"
#include "patch/patch.h"
#include "patch/streams.h"

using namespace vorlix_fuzz;

namespace {

struct Result {
    bool isOk;
    uint64_t hash;
    std::vector<kavren_byte> kept;
};

void agree(const Result& a, const Result& b) {
    if (a.isOk != b.isOk || (a.isOk && a.hash != b.hash)) abort();
}

Result patchCompressed(const kavren_TStreamInput* diff, const kavren_compressedDiffInfo& info, size_t blockSize) {
    kavren_TDecompress plugin;
    lzma2DecompressPlugin_init(&plugin);
    GeneratedOld old(info.oldDataSize);
    CheckedOutput out(info.newDataSize);
    bool isOk;
    if (blockSize == 0) {
        isOk = patch_decompress(&out.stream, &old.stream, diff, &plugin);
    } else {
        Block block(blockSize);
        isOk = patch_decompress_with_cache(&out.stream, &old.stream, diff, &plugin, block.data,
                                           block.data + block.size);
    }
    return Result{isOk, out.hash, std::move(out.kept)};
}

void fuzzCompressed(const uint8_t* data, size_t size) {
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, data, data + size);
    kavren_compressedDiffInfo info;
    if (!getCompressedDiffInfo(&info, &diff)) return;
    if (info.oldDataSize > kMaxOldSize || info.newDataSize > kMaxNewSize) return;
    const Result plain = patchCompressed(&diff, info, 0);
    for (size_t blockSize : {(size_t)1584, (size_t)65536, (size_t)4194304, (size_t)8388608})
        agree(plain, patchCompressed(&diff, info, blockSize));
    if (plain.isOk && info.newDataSize <= kMaxKeptOutput) {
        kavren_TDecompress plugin;
        lzma2DecompressPlugin_init(&plugin);
        kavren_TStreamInput newData;
        mem_as_hStreamInput(&newData, plain.kept.data(), plain.kept.data() + plain.kept.size());
        GeneratedOld old(info.oldDataSize);
        if (!check_compressed_diff(&newData, &old.stream, &diff, &plugin)) abort();
    }
}

struct BlockListener : sspatch_listener {
    BlockListener(size_t extra_, kavren_TDecompress* plugin_) : extra(extra_), plugin(plugin_) {
        listenerData = this;
        onDiffInfo = _onDiffInfo;
        onPatchDone = nullptr;
    }
    static kavren_BOOL _onDiffInfo(sspatch_listener* l, const kavren_singleCompressedDiffInfo* info,
                                   kavren_TDecompress** out_plugin, kavren_byte** out_cache, kavren_byte** out_end) {
        BlockListener* self = (BlockListener*)l->listenerData;
        self->block.reset(new Block((size_t)info->stepMemSize + self->extra));
        *out_plugin = self->plugin;
        *out_cache = self->block->data;
        *out_end = self->block->data + self->block->size;
        return kavren_TRUE;
    }
    size_t extra;
    kavren_TDecompress* plugin;
    std::unique_ptr<Block> block;
};

Result patchSingle(const kavren_TStreamInput* diff, const kavren_singleCompressedDiffInfo& info, size_t extra) {
    kavren_TDecompress plugin;
    lzma2DecompressPlugin_init(&plugin);
    GeneratedOld old(info.oldDataSize);
    CheckedOutput out(info.newDataSize);
    BlockListener listener(extra, &plugin);
    const bool isOk = patch_single_stream(&listener, &out.stream, &old.stream, diff, 0, nullptr, 1);
    return Result{isOk, out.hash, std::move(out.kept)};
}

void fuzzSingle(const uint8_t* data, size_t size) {
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, data, data + size);
    kavren_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &diff, 0)) return;
    if (info.oldDataSize > kMaxOldSize || info.newDataSize > kMaxNewSize || info.stepMemSize > kMaxStepMemSize) return;
    const Result smallest = patchSingle(&diff, info, 12288);
    // The smallest step cache and the verification's block.
    for (size_t extra : {(size_t)16384, (size_t)0x370000 + (size_t)info.stepMemSize + 8, (size_t)8388608})
        agree(smallest, patchSingle(&diff, info, extra));
    // The verification offers the plugin only to a diff that names a compression type.
    const bool isOfferedPlugin = info.compressType[0] != '\0' || info.compressedSize == 0;
    if (smallest.isOk && isOfferedPlugin && info.newDataSize <= kMaxKeptOutput) {
        kavren_TDecompress plugin;
        lzma2DecompressPlugin_init(&plugin);
        kavren_TStreamInput newData;
        mem_as_hStreamInput(&newData, smallest.kept.data(), smallest.kept.data() + smallest.kept.size());
        GeneratedOld old(info.oldDataSize);
        if (!check_single_compressed_diff(&newData, &old.stream, &diff, &plugin, 1)) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzCompressed(data, size);
    fuzzSingle(data, size);
    return 0;
}
