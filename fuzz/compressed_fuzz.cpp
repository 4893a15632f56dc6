// compressed_fuzz.cpp: the compressed diff patcher of the module's patchStream (patch_decompress,
// 24576 bytes of working memory) over memory streams, with the LZMA2 plugin attached.
#include <cstdlib>

#include "decompress_plugin_demo.h"
#include "fuzz_common.h"
#include "patch/patch.h"
#include "patch/streams.h"

using namespace vorlix_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, data, data + size);
    kavren_compressedDiffInfo info;
    if (!getCompressedDiffInfo(&info, &diff)) return 0;
    if (info.oldDataSize > kMaxOldSize || info.newDataSize > kMaxNewSize) return 0;
    kavren_TDecompress plugin;
    lzma2DecompressPlugin_init(&plugin);
    GeneratedOld old(info.oldDataSize);
    CheckedOutput out(info.newDataSize);
    if (patch_decompress(&out.stream, &old.stream, &diff, &plugin) && out.written != info.newDataSize) abort();
    return 0;
}
