// lzma2_encoder.cpp: a raw LZMA2 encoder over the compression's input and output streams.
#include "lzma2_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "huge_pages.h"
#include "lzma2_props.h"

namespace mordu_private {

const char kLzma2CallCanceledStep[] = "call canceled";

uint32_t lzma2_effectiveDictSize(uint32_t dictSize, kavren_StreamPos_t inSize) {
    const uint32_t size = inSize < dictSize ? (uint32_t)inSize : dictSize;
    return size < kLzma2MinDictSize ? kLzma2MinDictSize : size;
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
    if (total >= kMinHugePageAllocation) return allocHugePageMemory(total);
    return std::malloc(total == 0 ? 1 : total);
}

static void _lzma2_hugePageFree(void* /*opaque*/, void* p) {
    std::free(p);  // allocHugePageMemory's memory is released by free as well
}

static const lzma_allocator kHugePageAllocator = {_lzma2_hugePageAlloc, _lzma2_hugePageFree, nullptr};

const char* lzma2_encoderStart(lzma_stream* strm, const lzma_options_lzma& options, kavren_StreamPos_t inSize) {
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, (void*)&options}, {LZMA_VLI_UNKNOWN, nullptr}};
    strm->allocator = inSize >= kMinHugePageInputSize ? &kHugePageAllocator : nullptr;
    const lzma_ret ret = lzma_raw_encoder(strm, filters);
    if (ret == LZMA_OK) return nullptr;
    return ret == LZMA_MEM_ERROR ? "LzmaEnc_Create()" : "Lzma2Enc_SetProps()";
}

bool lzma2_write(TLzma2Compression* c, const kavren_byte* data, size_t length) {
    if (length == 0) return true;
    if (!c->out_code->write(c->out_code, c->writtenCount, data, data + length)) {
        c->isCanceled = true;
        c->failedStep = "out_code->write()";
        return false;
    }
    c->writtenCount += length;
    return true;
}

bool lzma2_read(TLzma2Compression* c, kavren_byte* data, size_t length) {
    if (!c->in_data->read(c->in_data, c->readPos, data, data + length)) {
        c->failedStep = "in_data->read()";
        return false;
    }
    c->readPos += length;
    return true;
}

void lzma2_encodeStream(TLzma2Compression* c, const lzma_options_lzma& options) {
    lzma_stream strm = LZMA_STREAM_INIT;
    std::vector<kavren_byte> buffers;
    try {
        buffers.resize(2 * kLzma2CodeBufSize);
    } catch (const std::bad_alloc&) {
        c->failedStep = "LzmaEnc_Create()";
        return;
    }
    kavren_byte* inBuf = buffers.data();
    kavren_byte* outBuf = inBuf + kLzma2CodeBufSize;
    const kavren_StreamPos_t inSize = c->in_data->streamSize;
    c->failedStep = lzma2_encoderStart(&strm, options, inSize);
    lzma_action action = LZMA_RUN;
    strm.next_out = outBuf;
    strm.avail_out = kLzma2CodeBufSize;
    while (!c->failedStep) {
        if (kavren_TCallControl_isCanceled(c->control)) {
            c->failedStep = kLzma2CallCanceledStep;
            break;
        }
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            const size_t n = (size_t)std::min<kavren_StreamPos_t>(inSize - c->readPos, kLzma2CodeBufSize);
            if (!lzma2_read(c, inBuf, n)) break;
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
            if (!lzma2_write(c, outBuf, kLzma2CodeBufSize - strm.avail_out)) break;
            strm.next_out = outBuf;
            strm.avail_out = kLzma2CodeBufSize;
        }
        if (ret == LZMA_STREAM_END) break;
    }
    lzma_end(&strm);
}

}  // namespace mordu_private
