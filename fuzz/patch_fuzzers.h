// patch_fuzzers.h: the bodies of the patch fuzz targets, shared with the unit test that runs every
// seed through them. Each returns normally for any input; a patcher that misbehaves (a write out of
// order, patchers or cache plans that disagree, a failure without a reason or a reason without a
// failure, a patched diff that does not verify) aborts.
#ifndef VORLIX_PATCH_FUZZERS_H
#define VORLIX_PATCH_FUZZERS_H

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "checksum/trailer_check.h"
#include "decompress_plugin_demo.h"
#include "diff/check_diff.h"
#include "fuzz_common.h"
#include "patch/patch.h"
#include "patch/streams.h"

namespace vorlix_fuzz {

// Grants stepMemSize + extra bytes, refusing what exceeds the run's limits, and offers the LZMA2
// plugin whatever the diff's type, as the module does.
struct BlockListener : sspatch_listener {
    BlockListener(size_t extra_, kavren_TDecompress* plugin_) : extra(extra_), plugin(plugin_) {
        listenerData = this;
        onDiffInfo = _onDiffInfo;
        onPatchDone = nullptr;
    }
    static kavren_BOOL _onDiffInfo(sspatch_listener* l, const kavren_singleCompressedDiffInfo* info,
                                   kavren_TDecompress** out_plugin, kavren_byte** out_cache, kavren_byte** out_end) {
        BlockListener* self = (BlockListener*)l->listenerData;
        if (info->newDataSize > kMaxNewSize || info->stepMemSize > kMaxStepMemSize) return kavren_FALSE;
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

struct Result {
    bool isOk;
    uint64_t hash;
    std::vector<kavren_byte> kept;
};

inline void agree(const Result& a, const Result& b) {
    if (a.isOk != b.isOk || (a.isOk && a.hash != b.hash)) abort();
}

// A patch fails exactly when it names a reason.
inline void checkReason(bool isOk, kavren_TPatchReason reason) {
    if (isOk != (reason == kavren_kPatchOk)) abort();
}

// The block the module's file patchers grant beyond the single-stream patcher's step buffer, or the
// compressed patcher's section caches: room for the whole old data, or a cache of old-data blocks.
inline size_t moduleOldDataMem(kavren_StreamPos_t oldSize) {
    return (size_t)std::min<kavren_StreamPos_t>(2097152, oldSize + 24576 + 64);
}

// Patches a single compressed diff with a block of stepMemSize + extra bytes.
inline Result patchSingle(const kavren_TStreamInput* diff, const kavren_singleCompressedDiffInfo& info, size_t extra) {
    TLzma2DecompressPlugin lzma2;
    lzma2DecompressPlugin_init(&lzma2);
    kavren_TDecompress& plugin = lzma2.base;
    GeneratedOld old(info.oldDataSize);
    CheckedOutput out(info.newDataSize);
    BlockListener listener(extra, &plugin);
    kavren_TPatchReason reason = kavren_kPatchOk;
    const bool isOk = patch_single_stream(&listener, &out.stream, &old.stream, diff, 0, nullptr, 1, &reason);
    checkReason(isOk, reason);
    if (isOk && out.written != info.newDataSize) abort();
    return Result{isOk, out.hash, std::move(out.kept)};
}

// Patches a compressed diff with patch_decompress (blockSize 0) or patch_decompress_with_cache.
inline Result patchCompressed(const kavren_TStreamInput* diff, const kavren_compressedDiffInfo& info,
                              size_t blockSize) {
    TLzma2DecompressPlugin lzma2;
    lzma2DecompressPlugin_init(&lzma2);
    kavren_TDecompress& plugin = lzma2.base;
    GeneratedOld old(info.oldDataSize);
    CheckedOutput out(info.newDataSize);
    bool isOk;
    kavren_TPatchReason reason = kavren_kPatchOk;
    if (blockSize == 0) {
        isOk = patch_decompress(&out.stream, &old.stream, diff, &plugin, &reason);
    } else {
        Block block(blockSize);
        isOk = patch_decompress_with_cache(&out.stream, &old.stream, diff, &plugin, block.data, block.data + block.size,
                                           &reason);
    }
    checkReason(isOk, reason);
    if (isOk && out.written != info.newDataSize) abort();
    return Result{isOk, out.hash, std::move(out.kept)};
}

inline bool readSingleInfo(const kavren_TStreamInput* diff, kavren_singleCompressedDiffInfo* info) {
    return getSingleCompressedDiffInfo(info, diff, 0) && info->oldDataSize <= kMaxOldSize;
}

inline bool readCompressedInfo(const kavren_TStreamInput* diff, kavren_compressedDiffInfo* info) {
    return getCompressedDiffInfo(info, diff) && info->oldDataSize <= kMaxOldSize && info->newDataSize <= kMaxNewSize;
}

// The single-stream patcher with the blocks of the module's patch (stepMemSize + 16384) and
// patchSingleStream (that and room for old data) over a diff that can only be read forward, and with
// the verification's (stepMemSize + 8 MiB) over memory; all must agree.
inline void fuzzSingleStream(const uint8_t* data, size_t size) {
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, data, data + size);
    kavren_singleCompressedDiffInfo info;
    if (!readSingleInfo(&diff, &info)) return;
    ForwardOnlyInput forwardDiff(data, size);
    const Result verification = patchSingle(&diff, info, 8388608);
    agree(patchSingle(&forwardDiff.stream, info, 16384), verification);
    ForwardOnlyInput forwardAgain(data, size);
    agree(patchSingle(&forwardAgain.stream, info, 16384 + moduleOldDataMem(info.oldDataSize)), verification);
}

// The compressed diff patcher: patch_decompress, and the block of the module's patchStream.
inline void fuzzCompressed(const uint8_t* data, size_t size) {
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, data, data + size);
    kavren_compressedDiffInfo info;
    if (!readCompressedInfo(&diff, &info)) return;
    agree(patchCompressed(&diff, info, 0), patchCompressed(&diff, info, 24576 + moduleOldDataMem(info.oldDataSize)));
}

// Every cache plan of both patchers, compared with each other, then the verification of a diff
// that patched.
inline void fuzzVerify(const uint8_t* data, size_t size) {
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, data, data + size);
    TLzma2DecompressPlugin lzma2;
    lzma2DecompressPlugin_init(&lzma2);
    kavren_TDecompress& plugin = lzma2.base;
    kavren_compressedDiffInfo compressedInfo;
    if (readCompressedInfo(&diff, &compressedInfo)) {
        const Result plain = patchCompressed(&diff, compressedInfo, 0);
        for (size_t blockSize : {(size_t)1584, (size_t)65536, (size_t)4194304, (size_t)8388608})
            agree(plain, patchCompressed(&diff, compressedInfo, blockSize));
        if (plain.isOk && compressedInfo.newDataSize <= kMaxKeptOutput) {
            kavren_TStreamInput newData;
            mem_as_hStreamInput(&newData, plain.kept.data(), plain.kept.data() + plain.kept.size());
            GeneratedOld old(compressedInfo.oldDataSize);
            if (!check_compressed_diff(&newData, &old.stream, &diff, &plugin)) abort();
        }
    }
    kavren_singleCompressedDiffInfo info;
    if (readSingleInfo(&diff, &info) && info.stepMemSize <= kMaxStepMemSize) {
        const Result smallest = patchSingle(&diff, info, 12288);
        // The module's blocks, the smallest step cache and the verification's block.
        for (size_t extra : {(size_t)16384, 16384 + moduleOldDataMem(info.oldDataSize),
                             (size_t)0x370000 + (size_t)info.stepMemSize + 8, (size_t)8388608})
            agree(smallest, patchSingle(&diff, info, extra));
        // The verification offers the plugin only to a diff that names a compression type, and checks
        // what follows the payload: nothing, or a checksum trailer whose digests match (which a mutated
        // diff does not bring).
        const bool isOfferedPlugin = info.compressType[0] != '\0' || info.compressedSize == 0;
        TTrailerCheck trailer;
        const bool isTailEmpty = trailerCheck_find(&trailer, &diff) == kTrailerCheck_ok && !trailer.isPresent;
        if (smallest.isOk && isOfferedPlugin && isTailEmpty && info.newDataSize <= kMaxKeptOutput) {
            kavren_TStreamInput newData;
            mem_as_hStreamInput(&newData, smallest.kept.data(), smallest.kept.data() + smallest.kept.size());
            GeneratedOld old(info.oldDataSize);
            if (!check_single_compressed_diff(&newData, &old.stream, &diff, &plugin, 1)) abort();
        }
    }
}

}  // namespace vorlix_fuzz

#endif
