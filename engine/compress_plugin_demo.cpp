// compress_plugin_demo.cpp: LZMA2 compression through liblzma's raw encoder. The input stream is
// read once in order and the output stream written in order from position 0; a refused write and
// a canceled call are silent cancellations, any other failure prints a notice on stderr naming the
// step that failed.
#include "compress_plugin_demo.h"

#include <lzma.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t kMinDictSize = 4096;
constexpr kavren_byte kMaxDictProp = 40;
constexpr size_t kCodeBufSize = 1 << 16;  // each of the input and the output buffer

// One compression in progress. failedStep stays null until a step fails.
struct TLzma2Compression {
    const kavren_TStreamOutput* out_code;
    const kavren_TStreamInput* in_data;
    kavren_StreamPos_t readPos;
    kavren_StreamPos_t writtenCount;
    bool isCanceled;
    const char* failedStep;
};

}  // namespace

static const char* _lzma2_typeName(void) {
    return "lzma2";
}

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

// The encoder never needs a dictionary larger than its input; 4096 is the smallest LZMA2 allows.
static uint32_t _lzma2_effectiveDictSize(uint32_t dictSize, kavren_StreamPos_t inSize) {
    const uint32_t size = inSize < dictSize ? (uint32_t)inSize : dictSize;
    return size < kMinDictSize ? kMinDictSize : size;
}

// The LZMA2 property byte: the smallest d whose dictionary (2 + d%2) * 2^(d/2 + 11) holds dictSize.
static kavren_byte _lzma2_dictProp(uint32_t dictSize) {
    for (kavren_byte d = 0; d < kMaxDictProp; ++d) {
        if (dictSize <= ((uint64_t)(2 + d % 2) << (d / 2 + 11))) return d;
    }
    return kMaxDictProp;
}

static bool _lzma2_write(TLzma2Compression* c, const kavren_byte* data, size_t length) {
    if (length == 0) return true;
    if (!c->out_code->write(c->out_code, c->writtenCount, data, data + length)) {
        c->isCanceled = true;
        c->failedStep = "out_code->write()";
        return false;
    }
    c->writtenCount += length;
    return true;
}

// Sets the raw encoder up; the failed step names the encoder step that could not be done.
static bool _lzma2_encoderInit(TLzma2Compression* c, const Lzma2CompressPlugin* plugin, lzma_stream* strm) {
    lzma_options_lzma options;
    if (plugin->compressLevel < 0 || lzma_lzma_preset(&options, (uint32_t)plugin->compressLevel)) {
        c->failedStep = "Lzma2Enc_SetProps()";
        return false;
    }
    options.dict_size = _lzma2_effectiveDictSize(plugin->dictSize, c->in_data->streamSize);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret ret = lzma_raw_encoder(strm, filters);
    if (ret != LZMA_OK) {
        c->failedStep = ret == LZMA_MEM_ERROR ? "LzmaEnc_Create()" : "Lzma2Enc_SetProps()";
        return false;
    }
    const kavren_byte prop = _lzma2_dictProp(options.dict_size);
    return _lzma2_write(c, &prop, 1);
}

// Feeds the whole input through the encoder and appends its output; looks for a cancellation of
// the call before every piece of input and every piece of output.
static bool _lzma2_encode(TLzma2Compression* c, const kavren_TCallControl* control, lzma_stream* strm,
                          kavren_byte* inBuf, kavren_byte* outBuf) {
    const kavren_StreamPos_t inSize = c->in_data->streamSize;
    lzma_action action = LZMA_RUN;
    strm->next_out = outBuf;
    strm->avail_out = kCodeBufSize;
    for (;;) {
        if (kavren_TCallControl_isCanceled(control)) {
            c->isCanceled = true;
            c->failedStep = "call canceled";
            return false;
        }
        if (strm->avail_in == 0 && action == LZMA_RUN) {
            const kavren_StreamPos_t left = inSize - c->readPos;
            const size_t n = left < kCodeBufSize ? (size_t)left : kCodeBufSize;
            if (!c->in_data->read(c->in_data, c->readPos, inBuf, inBuf + n)) {
                c->failedStep = "in_data->read()";
                return false;
            }
            c->readPos += n;
            strm->next_in = inBuf;
            strm->avail_in = n;
            if (c->readPos == inSize) action = LZMA_FINISH;
        }
        const lzma_ret ret = lzma_code(strm, action);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
            c->failedStep = "Lzma2Enc_Encode2()";
            return false;
        }
        if (strm->avail_out == 0 || ret == LZMA_STREAM_END) {
            if (!_lzma2_write(c, outBuf, kCodeBufSize - strm->avail_out)) return false;
            strm->next_out = outBuf;
            strm->avail_out = kCodeBufSize;
        }
        if (ret == LZMA_STREAM_END) return true;
    }
}

static kavren_StreamPos_t _lzma2_compress(const mordu_TCompress* compressPlugin, const kavren_TStreamOutput* out_code,
                                          const kavren_TStreamInput* in_data) {
    const Lzma2CompressPlugin* plugin = (const Lzma2CompressPlugin*)compressPlugin;
    TLzma2Compression c = {out_code, in_data, 0, 0, false, nullptr};
    lzma_stream strm = LZMA_STREAM_INIT;
    kavren_byte* buffers = (kavren_byte*)malloc(2 * kCodeBufSize);
    if (!buffers) {
        c.failedStep = "LzmaEnc_Create()";
    } else if (_lzma2_encoderInit(&c, plugin, &strm)) {
        _lzma2_encode(&c, plugin->control, &strm, buffers, buffers + kCodeBufSize);
    }
    lzma_end(&strm);
    free(buffers);
    if (!c.failedStep) return c.writtenCount;
    // On stderr: standard output belongs to the program, which may be writing a diff there.
    if (!c.isCanceled) fprintf(stderr, "  (NOTICE: _lzma2_compress() is canceled, %s ERROR!)\n", c.failedStep);
    return 0;
}

mordu_TCompress* Lzma2CompressPlugin_init(Lzma2CompressPlugin* plugin, int compressLevel, uint32_t dictSize,
                                          int threadCount) {
    plugin->base.typeName = _lzma2_typeName;
    plugin->base.maxCompressedSize = _default_maxCompressedSize;
    plugin->base.setThreadCount = _lzma2_setThreadCount;
    plugin->base.compress = _lzma2_compress;
    plugin->compressLevel = compressLevel;
    plugin->dictSize = dictSize;
    plugin->threadCount = threadCount;
    plugin->control = nullptr;
    return &plugin->base;
}
