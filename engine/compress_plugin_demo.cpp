// compress_plugin_demo.cpp: LZMA2 compression through liblzma's raw encoder. The input stream is
// read in order (a larger input's first bytes twice: once to rank the encoder settings, once to
// encode) and the output stream written in order from position 0; a refused write and a canceled
// call are silent cancellations, any other failure prints a notice on stderr naming the step that
// failed. Every encoder works through its input in pieces of at most kCodeBufSize and looks for a
// cancellation of the call between them. Small inputs are read whole and encoded with each of the
// encoder settings; the smallest result is written.
//
// With more than one thread the input is cut into blocks that are encoded side by side, each by its
// own raw encoder. A raw encoder begins its stream with a dictionary reset and ends it with the
// one-byte end marker; dropping the marker of every block but the last leaves one LZMA2 stream that
// any LZMA2 decoder reads. The calling thread reads the input block by block and writes the blocks'
// output in order, so at most one block per thread is held in memory.
#include "compress_plugin_demo.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "huge_pages.h"
#include "parallel_tasks.h"

namespace {

constexpr uint32_t kMinDictSize = 4096;
constexpr kavren_byte kMaxDictProp = 40;
constexpr size_t kCodeBufSize = 1 << 16;  // each of the input and the output buffer
constexpr kavren_byte kLzma2EndMarker = 0x00;

// One compression in progress. failedStep stays null until a step fails.
struct TLzma2Compression {
    const kavren_TStreamOutput* out_code;
    const kavren_TStreamInput* in_data;
    const kavren_TCallControl* control;
    kavren_StreamPos_t readPos;
    kavren_StreamPos_t writtenCount;
    bool isCanceled;
    const char* failedStep;
};

const char kCallCanceledStep[] = "call canceled";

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

// The encoder settings of every compression, for inSize bytes at preset level: all of them are
// decided here.
static bool _lzma2_encoderOptionsAt(int level, const Lzma2CompressPlugin* plugin, kavren_StreamPos_t inSize,
                                    const TLzma2EncoderSettings& settings, lzma_options_lzma* options) {
    if (level < 0 || lzma_lzma_preset(options, (uint32_t)level)) return false;
    options->dict_size = _lzma2_effectiveDictSize(plugin->dictSize, inSize);
    options->lc = settings.lc;
    options->lp = settings.lp;
    options->pb = settings.pb;
    options->nice_len = settings.niceLen;
    return true;
}

// The same at the plugin's own level.
static bool _lzma2_encoderOptions(const Lzma2CompressPlugin* plugin, kavren_StreamPos_t inSize,
                                  const TLzma2EncoderSettings& settings, lzma_options_lzma* options) {
    return _lzma2_encoderOptionsAt(plugin->compressLevel, plugin, inSize, settings, options);
}

// An encoder of at least kMinHugePageInputSize bytes (twice the largest dictionary) takes its
// allocations of at least kMinHugePageAllocation (its match finder's tables, about ten times the
// dictionary) on 2 MiB pages: the tables are read at random at every input byte, and on 4 KiB pages
// most of those reads miss the processor's address translations. Measured on a 55 MiB payload with
// the 8 MiB dictionary: the same stream, encoded about 15% faster. A smaller input does not repay
// the pages where the system is slow to provide them (a virtual machine: 3 MiB encoded 2 to 10%
// slower).
static constexpr kavren_StreamPos_t kMinHugePageInputSize = (kavren_StreamPos_t)16 << 20;
static constexpr size_t kMinHugePageAllocation = (size_t)16 << 20;

static void* _lzma2_hugePageAlloc(void* /*opaque*/, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    const size_t total = count * size;
    if (total >= kMinHugePageAllocation) return mordu_private::allocHugePageMemory(total);
    return std::malloc(total == 0 ? 1 : total);
}

static void _lzma2_hugePageFree(void* /*opaque*/, void* p) {
    std::free(p);  // allocHugePageMemory's memory is released by free as well
}

static const lzma_allocator kHugePageAllocator = {_lzma2_hugePageAlloc, _lzma2_hugePageFree, nullptr};

// Sets strm up as a raw encoder with options for an input of inSize bytes (every input of strm
// has the same size, but for a shorter last block); the failed step names what could not be done.
static const char* _lzma2_encoderStart(lzma_stream* strm, const lzma_options_lzma& options,
                                       kavren_StreamPos_t inSize) {
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, (void*)&options}, {LZMA_VLI_UNKNOWN, nullptr}};
    strm->allocator = inSize >= kMinHugePageInputSize ? &kHugePageAllocator : nullptr;
    const lzma_ret ret = lzma_raw_encoder(strm, filters);
    if (ret == LZMA_OK) return nullptr;
    return ret == LZMA_MEM_ERROR ? "LzmaEnc_Create()" : "Lzma2Enc_SetProps()";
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

static bool _lzma2_read(TLzma2Compression* c, kavren_byte* data, size_t length) {
    if (!c->in_data->read(c->in_data, c->readPos, data, data + length)) {
        c->failedStep = "in_data->read()";
        return false;
    }
    c->readPos += length;
    return true;
}

// The whole input through one encoder on the calling thread.
static void _lzma2_encodeStream(TLzma2Compression* c, const lzma_options_lzma& options) {
    lzma_stream strm = LZMA_STREAM_INIT;
    std::vector<kavren_byte> buffers;
    try {
        buffers.resize(2 * kCodeBufSize);
    } catch (const std::bad_alloc&) {
        c->failedStep = "LzmaEnc_Create()";
        return;
    }
    kavren_byte* inBuf = buffers.data();
    kavren_byte* outBuf = inBuf + kCodeBufSize;
    const kavren_StreamPos_t inSize = c->in_data->streamSize;
    c->failedStep = _lzma2_encoderStart(&strm, options, inSize);
    lzma_action action = LZMA_RUN;
    strm.next_out = outBuf;
    strm.avail_out = kCodeBufSize;
    while (!c->failedStep) {
        if (kavren_TCallControl_isCanceled(c->control)) {
            c->failedStep = kCallCanceledStep;
            break;
        }
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            const size_t n = (size_t)std::min<kavren_StreamPos_t>(inSize - c->readPos, kCodeBufSize);
            if (!_lzma2_read(c, inBuf, n)) break;
            strm.next_in = inBuf;
            strm.avail_in = n;
            if (c->readPos == inSize) action = LZMA_FINISH;
        }
        const lzma_ret ret = lzma_code(&strm, action);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
            c->failedStep = "Lzma2Enc_Encode2()";
            break;
        }
        if (strm.avail_out == 0 || ret == LZMA_STREAM_END) {
            if (!_lzma2_write(c, outBuf, kCodeBufSize - strm.avail_out)) break;
            strm.next_out = outBuf;
            strm.avail_out = kCodeBufSize;
        }
        if (ret == LZMA_STREAM_END) break;
    }
    lzma_end(&strm);
}

namespace {

// Blocks of at least kMinBlockSize keep the loss of the dictionary resets small (about 0.3% for
// blocks of 4 MiB on typical payloads, 1% at most); blocks of at most kMaxBlockSize bound the memory
// of a thread. Between the two, a payload is cut into one block per thread.
constexpr kavren_StreamPos_t kMinBlockSize = (kavren_StreamPos_t)4 << 20;
constexpr kavren_StreamPos_t kMaxBlockSize = (kavren_StreamPos_t)16 << 20;

// One block on its way through the pipeline: read by the calling thread, encoded by a worker,
// written by the calling thread. A slot is reused for the block threadCount places further on.
struct TBlockSlot {
    enum TState { kFree, kReady, kEncoding, kEncoded, kFailed } state = kFree;
    std::vector<kavren_byte> in;
    std::vector<kavren_byte> out;
    const char* failedStep = nullptr;
};

class TBlockEncoder {
public:
    TBlockEncoder(TLzma2Compression* c, const lzma_options_lzma& options, size_t blockSize, size_t threadCount)
        : m_c(c), m_options(options), m_blockSize(blockSize), m_slots(threadCount) {
        const kavren_StreamPos_t inSize = c->in_data->streamSize;
        m_blockCount = (size_t)((inSize + blockSize - 1) / blockSize);
    }
    void run();

private:
    void _worker();
    bool _encodeBlock(lzma_stream* strm, TBlockSlot& slot, size_t index);
    bool _readBlock(size_t index);
    bool _writeBlock(size_t index);
    void _stop();
    TBlockSlot& _slot(size_t index) { return m_slots[index % m_slots.size()]; }

    TLzma2Compression* m_c;
    const lzma_options_lzma m_options;
    const size_t m_blockSize;
    size_t m_blockCount;
    std::vector<TBlockSlot> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_nextToEncode = 0;  // the blocks below it have been taken by a worker
    std::atomic<bool> m_isStopped{false};
};

void TBlockEncoder::_stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_isStopped = true;
    }
    m_changed.notify_all();
}

// Workers take the ready blocks in order, so the block the writer waits for is always the oldest.
void TBlockEncoder::_worker() {
    lzma_stream strm = LZMA_STREAM_INIT;
    for (;;) {
        size_t index;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] {
                return m_isStopped || m_nextToEncode == m_blockCount || _slot(m_nextToEncode).state == TBlockSlot::kReady;
            });
            if (m_isStopped || m_nextToEncode == m_blockCount) break;
            index = m_nextToEncode++;
            _slot(index).state = TBlockSlot::kEncoding;
        }
        TBlockSlot& slot = _slot(index);
        const bool isOk = _encodeBlock(&strm, slot, index);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            slot.state = isOk ? TBlockSlot::kEncoded : TBlockSlot::kFailed;
        }
        m_changed.notify_all();
    }
    lzma_end(&strm);
}

// Encodes one block as a whole raw LZMA2 stream into slot.out, without the end marker unless it is
// the last block. Stops early, failing, once the compression is stopped or its call canceled.
bool TBlockEncoder::_encodeBlock(lzma_stream* strm, TBlockSlot& slot, size_t index) {
    lzma_options_lzma options = m_options;
    options.dict_size = _lzma2_effectiveDictSize(options.dict_size, slot.in.size());
    slot.failedStep = _lzma2_encoderStart(strm, options, m_blockSize);
    if (slot.failedStep) return false;
    slot.out.clear();
    // The block goes in by pieces, as in a single stream, so that the encoder returns often.
    const kavren_byte* in = slot.in.data();
    size_t inLeft = slot.in.size();
    strm->avail_in = 0;
    try {
        for (;;) {
            if (m_isStopped.load(std::memory_order_relaxed)) return false;
            if (kavren_TCallControl_isCanceled(m_c->control)) {
                slot.failedStep = kCallCanceledStep;
                return false;
            }
            if (strm->avail_in == 0 && inLeft > 0) {
                const size_t n = std::min(inLeft, kCodeBufSize);
                strm->next_in = in;
                strm->avail_in = n;
                in += n;
                inLeft -= n;
            }
            const size_t used = slot.out.size();
            slot.out.resize(used + kCodeBufSize);
            strm->next_out = slot.out.data() + used;
            strm->avail_out = kCodeBufSize;
            const lzma_ret ret = lzma_code(strm, inLeft == 0 ? LZMA_FINISH : LZMA_RUN);
            slot.out.resize(used + kCodeBufSize - strm->avail_out);
            if (ret == LZMA_STREAM_END) break;
            if (ret != LZMA_OK) {
                slot.failedStep = "Lzma2Enc_Encode2()";
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        slot.failedStep = "LzmaEnc_Create()";
        return false;
    }
    const bool isLast = index + 1 == m_blockCount;
    if (!isLast) {
        assert(!slot.out.empty() && slot.out.back() == kLzma2EndMarker);
        slot.out.pop_back();
    }
    return true;
}

// Fills the slot of block index from the input and hands it to the workers.
bool TBlockEncoder::_readBlock(size_t index) {
    TBlockSlot& slot = _slot(index);
    const kavren_StreamPos_t left = m_c->in_data->streamSize - m_c->readPos;
    try {
        slot.in.resize((size_t)std::min<kavren_StreamPos_t>(left, m_blockSize));
    } catch (const std::bad_alloc&) {
        m_c->failedStep = "LzmaEnc_Create()";
        return false;
    }
    if (!_lzma2_read(m_c, slot.in.data(), slot.in.size())) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        slot.state = TBlockSlot::kReady;
    }
    m_changed.notify_all();
    return true;
}

// Waits for block index to be encoded and writes it out, freeing its slot.
bool TBlockEncoder::_writeBlock(size_t index) {
    TBlockSlot& slot = _slot(index);
    bool isFailed;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return slot.state == TBlockSlot::kEncoded || slot.state == TBlockSlot::kFailed; });
        isFailed = slot.state == TBlockSlot::kFailed;
    }
    if (isFailed) {
        m_c->failedStep = slot.failedStep;
        return false;
    }
    if (!_lzma2_write(m_c, slot.out.data(), slot.out.size())) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    slot.state = TBlockSlot::kFree;
    return true;
}

void TBlockEncoder::run() {
    mordu_private::TThreadGroup workers;
    try {
        for (size_t t = 0; t < m_slots.size() && t < m_blockCount; ++t) workers.start([this] { _worker(); });
    } catch (const std::system_error&) {
        if (workers.size() == 0) {
            m_c->failedStep = "LzmaEnc_Create()";
            return;
        }
    }
    size_t nextRead = 0;
    bool isOk = true;
    for (size_t nextWrite = 0; isOk && nextWrite < m_blockCount; ++nextWrite) {
        while (isOk && nextRead < m_blockCount && nextRead < nextWrite + m_slots.size()) isOk = _readBlock(nextRead++);
        isOk = isOk && _writeBlock(nextWrite);
    }
    _stop();
    workers.join();
}

}  // namespace

// Blocks of one thread's share of the input, within [kMinBlockSize, kMaxBlockSize]; the input
// length itself when it would make a single block.
static kavren_StreamPos_t _lzma2_blockSize(kavren_StreamPos_t inSize, int threadCount) {
    const kavren_StreamPos_t share = (inSize + (kavren_StreamPos_t)threadCount - 1) / (kavren_StreamPos_t)threadCount;
    return std::min(std::max(share, kMinBlockSize), kMaxBlockSize);
}

// The property byte, then the stream: from one encoder, or in blocks when there are threads for
// more than one block.
static void _lzma2_encode(TLzma2Compression* c, const lzma_options_lzma& options, int threadCount) {
    const kavren_byte prop = _lzma2_dictProp(options.dict_size);
    if (!_lzma2_write(c, &prop, 1)) return;
    const kavren_StreamPos_t inSize = c->in_data->streamSize;
    const kavren_StreamPos_t blockSize = _lzma2_blockSize(inSize, threadCount);
    if (threadCount <= 1 || inSize <= blockSize)
        _lzma2_encodeStream(c, options);
    else
        TBlockEncoder(c, options, (size_t)blockSize, (size_t)threadCount).run();
}

// Encodes input[0, inSize) into trial (room for any result) with options; false with c's failed step set.
static bool _lzma2_bufferEncode(TLzma2Compression* c, const lzma_options_lzma& options, const kavren_byte* input,
                                size_t inSize, std::vector<kavren_byte>& trial, size_t* trialSize) {
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, (void*)&options}, {LZMA_VLI_UNKNOWN, nullptr}};
    *trialSize = 0;
    const lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, input, inSize, trial.data(), trialSize, trial.size());
    if (ret == LZMA_OK) return true;
    c->failedStep = ret == LZMA_MEM_ERROR ? "LzmaEnc_Create()" : "Lzma2Enc_Encode2()";
    return false;
}

// Encodes the whole input, read into memory, with each of the encoder settings and writes the
// property byte and the smallest result.
static void _lzma2_encodeSmallest(TLzma2Compression* c, const Lzma2CompressPlugin* plugin) {
    const size_t inSize = (size_t)c->in_data->streamSize;
    std::vector<kavren_byte> input, best, trial;
    try {
        input.resize(inSize);
        trial.resize((size_t)_default_maxCompressedSize(inSize));
    } catch (const std::bad_alloc&) {
        c->failedStep = "LzmaEnc_Create()";
        return;
    }
    if (!_lzma2_read(c, input.data(), inSize)) return;
    for (const TLzma2EncoderSettings& settings : kLzma2EncoderSettings) {
        if (kavren_TCallControl_isCanceled(c->control)) {
            c->failedStep = kCallCanceledStep;
            return;
        }
        lzma_options_lzma options;
        if (!_lzma2_encoderOptions(plugin, inSize, settings, &options)) {
            c->failedStep = "Lzma2Enc_SetProps()";
            return;
        }
        size_t trialSize = 0;
        if (!_lzma2_bufferEncode(c, options, input.data(), inSize, trial, &trialSize)) return;
        if (best.empty() || trialSize < best.size()) best.assign(trial.begin(), trial.begin() + trialSize);
    }
    const kavren_byte prop = _lzma2_dictProp(_lzma2_effectiveDictSize(plugin->dictSize, inSize));
    if (!_lzma2_write(c, &prop, 1)) return;
    for (size_t pos = 0; pos < best.size(); pos += kCodeBufSize) {  // in the pieces the streaming encoder writes
        if (!_lzma2_write(c, best.data() + pos, std::min(kCodeBufSize, best.size() - pos))) return;
    }
}

// The encoder settings for an input too large to encode with each: the ones whose fast encoding
// (kLzma2SettingsRankLevel) of the input's first kLzma2RankSampleSize bytes is smallest. The settings differ
// in how literals are coded, which the fast encoder sees as the final one does, at a tenth of its
// time. The sample is read again when the input is encoded. Null with c's failed step set.
static const TLzma2EncoderSettings* _lzma2_rankedSettings(TLzma2Compression* c, const Lzma2CompressPlugin* plugin) {
    if (plugin->compressLevel <= kLzma2SettingsRankLevel) return &kLzma2EncoderSettings[0];
    const size_t sampleSize = (size_t)std::min<kavren_StreamPos_t>(c->in_data->streamSize, kLzma2RankSampleSize);
    std::vector<kavren_byte> sample, trial;
    try {
        sample.resize(sampleSize);
        trial.resize((size_t)_default_maxCompressedSize(sampleSize));
    } catch (const std::bad_alloc&) {
        c->failedStep = "LzmaEnc_Create()";
        return nullptr;
    }
    if (!c->in_data->read(c->in_data, 0, sample.data(), sample.data() + sampleSize)) {
        c->failedStep = "in_data->read()";
        return nullptr;
    }
    const TLzma2EncoderSettings* best = nullptr;
    size_t bestSize = 0;
    for (size_t i = 0; i < kLzma2RankedSettingsCount; ++i) {
        const TLzma2EncoderSettings& settings = kLzma2EncoderSettings[i];
        if (kavren_TCallControl_isCanceled(c->control)) {
            c->failedStep = kCallCanceledStep;
            return nullptr;
        }
        lzma_options_lzma options;
        if (!_lzma2_encoderOptionsAt(kLzma2SettingsRankLevel, plugin, sampleSize, settings, &options)) {
            c->failedStep = "Lzma2Enc_SetProps()";
            return nullptr;
        }
        size_t trialSize = 0;
        if (!_lzma2_bufferEncode(c, options, sample.data(), sampleSize, trial, &trialSize)) return nullptr;
        if (!best || trialSize < bestSize) {
            best = &settings;
            bestSize = trialSize;
        }
    }
    return best;
}

static kavren_StreamPos_t _lzma2_compress(const mordu_TCompress* compressPlugin, const kavren_TStreamOutput* out_code,
                                          const kavren_TStreamInput* in_data) {
    const Lzma2CompressPlugin* plugin = (const Lzma2CompressPlugin*)compressPlugin;
    TLzma2Compression c = {out_code, in_data, plugin->control, 0, 0, false, nullptr};
    lzma_options_lzma options;
    if (in_data->streamSize <= kLzma2TrialMaxSize) {
        _lzma2_encodeSmallest(&c, plugin);
    } else if (const TLzma2EncoderSettings* settings = _lzma2_rankedSettings(&c, plugin)) {
        if (!_lzma2_encoderOptions(plugin, in_data->streamSize, *settings, &options))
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
