// single_stream_fuzz.cpp: the single-stream patcher over memory streams with the module's memory
// plan (a block of stepMemSize + 16384 and the module's limits, scaled down) and with the
// verification's (stepMemSize + 8 MiB). The LZMA2 plugin is attached. Both plans must agree.
#include <cstdlib>
#include <memory>

#include "decompress_plugin_demo.h"
#include "fuzz_common.h"
#include "patch/patch.h"
#include "patch/streams.h"

using namespace vorlix_fuzz;

namespace {

// Like the module's listener: refuses what exceeds the limits, then grants stepMemSize + extra.
struct LimitsListener : sspatch_listener {
    LimitsListener(size_t extra_, kavren_TDecompress* plugin_) : extra(extra_), plugin(plugin_) {
        listenerData = this;
        onDiffInfo = _onDiffInfo;
        onPatchDone = nullptr;
    }
    static kavren_BOOL _onDiffInfo(sspatch_listener* l, const kavren_singleCompressedDiffInfo* info,
                                   kavren_TDecompress** out_plugin, kavren_byte** out_cache, kavren_byte** out_end) {
        LimitsListener* self = (LimitsListener*)l->listenerData;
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
};

Result patchWith(size_t extra, const uint8_t* data, size_t size, kavren_StreamPos_t oldSize,
                 kavren_StreamPos_t newSize) {
    kavren_TDecompress plugin;
    lzma2DecompressPlugin_init(&plugin);
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, data, data + size);
    GeneratedOld old(oldSize);
    CheckedOutput out(newSize);
    LimitsListener listener(extra, &plugin);
    const bool isOk = patch_single_stream(&listener, &out.stream, &old.stream, &diff, 0, nullptr, 1);
    if (isOk && out.written != newSize) abort();
    return Result{isOk, out.hash};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, data, data + size);
    kavren_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &diff, 0)) return 0;
    if (info.oldDataSize > kMaxOldSize) return 0;
    const Result module = patchWith(16384, data, size, info.oldDataSize, info.newDataSize);
    const Result verify = patchWith(8388608, data, size, info.oldDataSize, info.newDataSize);
    if (module.isOk != verify.isOk || (module.isOk && module.hash != verify.hash)) abort();
    return 0;
}
