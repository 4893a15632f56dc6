// compress_plugin_demo.cpp: the LZMA2 compression plugin's record. The input stream is read in
// order (a larger input's first bytes twice: once to rank the encoder settings, once to encode) and
// the output stream written in order from position 0; a refused write and a canceled call are
// silent cancellations, any other failure prints a notice on stderr naming the step that failed.
// Small inputs are read whole and encoded with each of the encoder settings (lzma2_settings.h); a
// larger one is encoded by one encoder, or in blocks side by side (lzma2_block_encoder.h).
#include "compress_plugin_demo.h"

#include <lzma.h>

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "lzma2_block_encoder.h"
#include "lzma2_encoder.h"
#include "lzma2_props.h"
#include "lzma2_settings.h"

using namespace mordu_private;

static const char* _lzma2_typeName(void) { return "lzma2"; }

kavren_StreamPos_t _default_maxCompressedSize(kavren_StreamPos_t in_size) {
    const kavren_StreamPos_t result = in_size + in_size / 8 + 256;
    assert(result > in_size);
    return result;
}

static int _lzma2_setThreadCount(mordu_TCompress* compressPlugin, int threadNum) {
    Lzma2CompressPlugin* plugin = (Lzma2CompressPlugin*)compressPlugin;
    plugin->threadCount = threadNum <= 2 ? threadNum : 2;
    return plugin->threadCount;
}

// The property byte, then the stream: from one encoder, or in blocks when there are threads for
// more than one block.
static void _lzma2_encode(TLzma2Compression* c, const lzma_options_lzma& options, int threadCount) {
    const kavren_byte prop = lzma2_dictProp(options.dict_size);
    if (!lzma2_write(c, &prop, 1)) return;
    const kavren_StreamPos_t inSize = c->in_data->streamSize;
    const kavren_StreamPos_t blockSize = lzma2_blockSize(inSize, threadCount);
    if (threadCount <= 1 || inSize <= blockSize)
        lzma2_encodeStream(c, options);
    else
        lzma2_encodeBlocks(c, options, (size_t)blockSize, (size_t)threadCount);
}

// The input encoded with the settings chosen for an input of settingsSize bytes (at least its own
// size): encoded with each where that is small, else with the ranked ones.
static kavren_StreamPos_t _lzma2_compressAs(const Lzma2CompressPlugin* plugin, const kavren_TStreamOutput* out_code,
                                            const kavren_TStreamInput* in_data, kavren_StreamPos_t settingsSize) {
    TLzma2Compression c = {out_code, in_data, plugin->control, 0, 0, false, nullptr};
    lzma_options_lzma options;
    if (settingsSize <= kLzma2TrialMaxSize) {
        lzma2_encodeSmallest(&c, plugin->compressLevel, plugin->dictSize);
    } else if (const TLzma2EncoderSettings* settings =
                   lzma2_rankedSettings(&c, plugin->compressLevel, plugin->dictSize)) {
        if (!lzma2_encoderOptions(plugin->compressLevel, plugin->dictSize, in_data->streamSize, *settings, &options))
            c.failedStep = "Lzma2Enc_SetProps()";
        else
            _lzma2_encode(&c, options, plugin->threadCount);
    }
    if (!c.failedStep) return c.writtenCount;
    // Whatever failed once the call was canceled failed because of it: nothing to tell.
    if (kavren_TCallControl_isCanceled(plugin->control)) c.isCanceled = true;
    // On stderr: standard output belongs to the program, which may be writing a diff there.
    if (!c.isCanceled) fprintf(stderr, "  (NOTICE: _lzma2_compress() is canceled, %s ERROR!)\n", c.failedStep);
    return 0;
}

static kavren_StreamPos_t _lzma2_compress(const mordu_TCompress* compressPlugin, const kavren_TStreamOutput* out_code,
                                          const kavren_TStreamInput* in_data) {
    return _lzma2_compressAs((const Lzma2CompressPlugin*)compressPlugin, out_code, in_data, in_data->streamSize);
}

// At the fast level with the plugin's dictionary, on one thread.
static kavren_StreamPos_t _lzma2_compressToRank(const mordu_TCompress* compressPlugin,
                                                const kavren_TStreamOutput* out_code,
                                                const kavren_TStreamInput* in_data, kavren_StreamPos_t rankedAsSize,
                                                const kavren_TCallControl* control) {
    Lzma2CompressPlugin fast;
    Lzma2CompressPlugin_init(&fast, kLzma2RankLevel, ((const Lzma2CompressPlugin*)compressPlugin)->dictSize, 1);
    fast.control = control;
    return _lzma2_compressAs(&fast, out_code, in_data, std::max(rankedAsSize, in_data->streamSize));
}

mordu_TCompress* Lzma2CompressPlugin_init(Lzma2CompressPlugin* plugin, int compressLevel, uint32_t dictSize,
                                          int threadCount) {
    plugin->base.typeName = _lzma2_typeName;
    plugin->base.maxCompressedSize = _default_maxCompressedSize;
    plugin->base.setThreadCount = _lzma2_setThreadCount;
    plugin->base.compress = _lzma2_compress;
    plugin->base.compressToRank = _lzma2_compressToRank;
    plugin->compressLevel = compressLevel;
    plugin->dictSize = dictSize;
    plugin->threadCount = threadCount;
    plugin->control = nullptr;
    return &plugin->base;
}

mordu_TCompress* Lzma2CompressPlugin_initForDiff(Lzma2CompressPlugin* plugin, int threadCount,
                                                 const kavren_TCallControl* control) {
    mordu_TCompress* record = Lzma2CompressPlugin_init(plugin, kLzma2CompressLevel, kLzma2DictSize, threadCount);
    plugin->control = control;
    return record;
}
