// compress_plugin_demo.cpp: LZMA2 compression through liblzma's raw encoder. The input stream is
// read once in order and the output stream written in order from position 0; a refused write is a
// silent cancellation, any other failure prints a notice naming the step that failed. Small inputs
// are read whole and encoded with each of the encoder settings; the smallest result is written.
#include "compress_plugin_demo.h"

#include <lzma.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// The encoder options of the plugin's level and dictionary with the given settings.
static bool _lzma2_options(TLzma2Compression* c, const Lzma2CompressPlugin* plugin,
                           const TLzma2EncoderSettings& settings, lzma_options_lzma* options) {
    if (plugin->compressLevel < 0 || lzma_lzma_preset(options, (uint32_t)plugin->compressLevel)) {
        c->failedStep = "Lzma2Enc_SetProps()";
        return false;
    }
    options->dict_size = _lzma2_effectiveDictSize(plugin->dictSize, c->in_data->streamSize);
    options->lc = settings.lc;
    options->lp = settings.lp;
    options->pb = settings.pb;
    options->nice_len = settings.niceLen;
    return true;
}

static bool _lzma2_writeDictProp(TLzma2Compression* c, const Lzma2CompressPlugin* plugin) {
    const kavren_byte prop = _lzma2_dictProp(_lzma2_effectiveDictSize(plugin->dictSize, c->in_data->streamSize));
    return _lzma2_write(c, &prop, 1);
}

// Sets the raw encoder up with the first settings; the failed step names the encoder step that
// could not be done.
static bool _lzma2_encoderInit(TLzma2Compression* c, const Lzma2CompressPlugin* plugin, lzma_stream* strm) {
    lzma_options_lzma options;
    if (!_lzma2_options(c, plugin, kLzma2EncoderSettings[0], &options)) return false;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret ret = lzma_raw_encoder(strm, filters);
    if (ret != LZMA_OK) {
        c->failedStep = ret == LZMA_MEM_ERROR ? "LzmaEnc_Create()" : "Lzma2Enc_SetProps()";
        return false;
    }
    return _lzma2_writeDictProp(c, plugin);
}

// Feeds the whole input through the encoder and appends its output.
static bool _lzma2_encode(TLzma2Compression* c, lzma_stream* strm, kavren_byte* inBuf, kavren_byte* outBuf) {
    const kavren_StreamPos_t inSize = c->in_data->streamSize;
    lzma_action action = LZMA_RUN;
    strm->next_out = outBuf;
    strm->avail_out = kCodeBufSize;
    for (;;) {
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

// Encodes the whole input, read into memory, with each of the encoder settings and writes the
// property byte and the smallest result.
static void _lzma2_encodeSmallest(TLzma2Compression* c, const Lzma2CompressPlugin* plugin) {
    const size_t inSize = (size_t)c->in_data->streamSize;
    std::vector<kavren_byte> input(inSize);
    if (inSize > 0 && !c->in_data->read(c->in_data, 0, input.data(), input.data() + inSize)) {
        c->failedStep = "in_data->read()";
        return;
    }
    c->readPos = inSize;
    std::vector<kavren_byte> best, trial((size_t)_default_maxCompressedSize(inSize));
    for (const TLzma2EncoderSettings& settings : kLzma2EncoderSettings) {
        lzma_options_lzma options;
        if (!_lzma2_options(c, plugin, settings, &options)) return;
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        size_t trialSize = 0;
        const lzma_ret ret =
            lzma_raw_buffer_encode(filters, nullptr, input.data(), inSize, trial.data(), &trialSize, trial.size());
        if (ret != LZMA_OK) {
            c->failedStep = ret == LZMA_MEM_ERROR ? "LzmaEnc_Create()" : "Lzma2Enc_Encode2()";
            return;
        }
        if (best.empty() || trialSize < best.size()) best.assign(trial.begin(), trial.begin() + trialSize);
    }
    if (!_lzma2_writeDictProp(c, plugin)) return;
    for (size_t pos = 0; pos < best.size(); pos += kCodeBufSize) {  // in the pieces the streaming encoder writes
        if (!_lzma2_write(c, best.data() + pos, std::min(kCodeBufSize, best.size() - pos))) return;
    }
}

// The count of written bytes, or 0 after a failure, with the notice unless it was a cancellation.
static kavren_StreamPos_t _lzma2_result(const TLzma2Compression& c) {
    if (!c.failedStep) return c.writtenCount;
    if (!c.isCanceled) {
        printf("  (NOTICE: _lzma2_compress() is canceled, %s ERROR!)\n", c.failedStep);
        fflush(stdout);
    }
    return 0;
}

static kavren_StreamPos_t _lzma2_compress(const mordu_TCompress* compressPlugin, const kavren_TStreamOutput* out_code,
                                          const kavren_TStreamInput* in_data) {
    const Lzma2CompressPlugin* plugin = (const Lzma2CompressPlugin*)compressPlugin;
    TLzma2Compression c = {out_code, in_data, 0, 0, false, nullptr};
    if (in_data->streamSize <= kLzma2TrialMaxSize) {
        _lzma2_encodeSmallest(&c, plugin);
        return _lzma2_result(c);
    }
    lzma_stream strm = LZMA_STREAM_INIT;
    kavren_byte* buffers = (kavren_byte*)malloc(2 * kCodeBufSize);
    if (!buffers) {
        c.failedStep = "LzmaEnc_Create()";
    } else if (_lzma2_encoderInit(&c, plugin, &strm)) {
        _lzma2_encode(&c, &strm, buffers, buffers + kCodeBufSize);
    }
    lzma_end(&strm);
    free(buffers);
    return _lzma2_result(c);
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
    return &plugin->base;
}
