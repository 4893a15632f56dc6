// lzma2_block_encoder.cpp: the blocks of an input encoded side by side (lzma2_block_encoder.h).
#include "lzma2_block_encoder.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include "parallel_tasks.h"

namespace mordu_private {
namespace {

constexpr kavren_byte kLzma2EndMarker = 0x00;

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
                return m_isStopped || m_nextToEncode == m_blockCount ||
                       _slot(m_nextToEncode).state == TBlockSlot::kReady;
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
    options.dict_size = lzma2_effectiveDictSize(options.dict_size, slot.in.size());
    slot.failedStep = lzma2_encoderStart(strm, options, m_blockSize);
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
                slot.failedStep = kLzma2CallCanceledStep;
                return false;
            }
            if (strm->avail_in == 0 && inLeft > 0) {
                const size_t n = std::min(inLeft, kLzma2CodeBufSize);
                strm->next_in = in;
                strm->avail_in = n;
                in += n;
                inLeft -= n;
            }
            const size_t used = slot.out.size();
            slot.out.resize(used + kLzma2CodeBufSize);
            strm->next_out = slot.out.data() + used;
            strm->avail_out = kLzma2CodeBufSize;
            const lzma_ret ret = lzma_code(strm, inLeft == 0 ? LZMA_FINISH : LZMA_RUN);
            slot.out.resize(used + kLzma2CodeBufSize - strm->avail_out);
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
    if (!lzma2_read(m_c, slot.in.data(), slot.in.size())) return false;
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
    if (!lzma2_write(m_c, slot.out.data(), slot.out.size())) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    slot.state = TBlockSlot::kFree;
    return true;
}

void TBlockEncoder::run() {
    TThreadGroup workers;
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

kavren_StreamPos_t lzma2_blockSize(kavren_StreamPos_t inSize, int threadCount) {
    const kavren_StreamPos_t share = (inSize + (kavren_StreamPos_t)threadCount - 1) / (kavren_StreamPos_t)threadCount;
    return std::min(std::max(share, kMinBlockSize), kMaxBlockSize);
}

void lzma2_encodeBlocks(TLzma2Compression* c, const lzma_options_lzma& options, size_t blockSize, size_t threadCount) {
    TBlockEncoder(c, options, blockSize, threadCount).run();
}

}  // namespace mordu_private
