// decompress_plugin_demo.cpp: LZMA2 decompression through liblzma's raw decoder. A handle reads its
// compressed range in blocks into its own input buffer and decodes straight into the caller's
// destination ranges, in order.
#include "decompress_plugin_demo.h"

#include <lzma.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lzma2_props.h"

namespace {

constexpr size_t kInputBufSize = 32768;

// One open compressed range; a single allocation besides liblzma's own.
struct Lzma2DecompressHandle {
    lzma_allocator allocator;  // liblzma's allocations go through it, so a failure marks this handle
    const kavren_TStreamInput* source;
    kavren_StreamPos_t nextReadPos;  // where the next refill reads from
    kavren_StreamPos_t endPos;       // end of the compressed range
    lzma_stream decoder;
    size_t inputPos;  // first unconsumed byte of inputBuf; kInputBufSize when it is empty
    int error;        // this handle's first error code
    kavren_byte inputBuf[kInputBufSize];
};

// A shared record, filled before its first use.
struct TSharedLzma2Decompress {
    TLzma2DecompressPlugin record;
    TSharedLzma2Decompress() { lzma2DecompressPlugin_init(&record); }
};

}  // namespace

// Zeroed heap memory; a failure is reported on stderr like every failed system call.
static void* _lzma2_allocReported(size_t nmemb, size_t size) {
    void* p = calloc(nmemb, size);
    if (!p) {
        const int err = errno;
        fprintf(stderr, "call import system api error! errno: %d, errmsg: %s.\n", err, strerror(err));
    }
    return p;
}

static void _lzma2_setHandleError(Lzma2DecompressHandle* handle, int code) {
    if (handle->error == kavren_kDecompressOk) handle->error = code;
}

static void* _lzma2_decoderAlloc(void* opaque, size_t nmemb, size_t size) {
    void* p = _lzma2_allocReported(nmemb, size);
    if (!p) _lzma2_setHandleError((Lzma2DecompressHandle*)opaque, kavren_kDecompressMemError);
    return p;
}

static void _lzma2_decoderFree(void*, void* ptr) { free(ptr); }

static kavren_BOOL _lzma2_canOpen(const char* compressType) {
    return compressType != nullptr && strcmp(compressType, "lzma2") == 0;
}

// The dictionary the decoder sets up: the size the property byte encodes, but never more than the
// expected plain size (nor below 4096), since a dictionary larger than the data is never used and
// the byte comes from an untrusted diff. False for a property byte above 40.
static bool _lzma2_decoderDictSize(kavren_byte prop, kavren_StreamPos_t plainSize, uint32_t* out_dictSize) {
    uint32_t propDictSize;
    if (!lzma2_propDictSize(prop, &propDictSize)) return false;
    const kavren_StreamPos_t bound = plainSize < kLzma2MinDictSize ? kLzma2MinDictSize : plainSize;
    *out_dictSize = propDictSize < bound ? propDictSize : (uint32_t)bound;
    return true;
}

static kavren_StreamPos_t _lzma2_memUsage(const kavren_TDecompress*, kavren_StreamPos_t dataSize,
                                          const kavren_TStreamInput* codeStream, kavren_StreamPos_t code_begin,
                                          kavren_StreamPos_t code_end) {
    kavren_byte prop;
    uint32_t dictSize;
    if (code_begin >= code_end || !codeStream->read(codeStream, code_begin, &prop, &prop + 1) ||
        !_lzma2_decoderDictSize(prop, dataSize, &dictSize))
        return 0;
    return dictSize;
}

static lzma_options_lzma _lzma2_options(uint32_t dictSize) {
    lzma_options_lzma options;
    memset(&options, 0, sizeof(options));
    options.dict_size = dictSize;
    return options;
}

static bool _lzma2_decoderInit(Lzma2DecompressHandle* handle, uint32_t dictSize) {
    lzma_options_lzma options = _lzma2_options(dictSize);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_decoder(&handle->decoder, filters) == LZMA_OK;
}

// Frees the decoder and the handle, passing the handle's error on to the plugin.
static void _lzma2_release(TLzma2DecompressPlugin* plugin, Lzma2DecompressHandle* handle) {
    lzma_end(&handle->decoder);
    if (handle->error != kavren_kDecompressOk) kavren_setDecompressError(&plugin->base, handle->error);
    free(handle);
}

static kavren_decompressHandle _lzma2_open(kavren_TDecompress* record, kavren_StreamPos_t dataSize,
                                           const kavren_TStreamInput* codeStream, kavren_StreamPos_t code_begin,
                                           kavren_StreamPos_t code_end) {
    TLzma2DecompressPlugin* plugin = (TLzma2DecompressPlugin*)record;
    if (code_begin >= code_end) {
        kavren_setDecompressError(record, kavren_kDecompressOpenError);
        return nullptr;
    }
    kavren_byte prop;
    if (!codeStream->read(codeStream, code_begin, &prop, &prop + 1)) return nullptr;
    uint32_t dictSize;
    if (!_lzma2_decoderDictSize(prop, dataSize, &dictSize)) {
        kavren_setDecompressError(record, kavren_kDecompressOpenError);
        return nullptr;
    }
    if (dictSize > record->memLimit) {
        kavren_setDecompressError(record, kavren_kDecompressMemLimitError);
        return nullptr;
    }

    Lzma2DecompressHandle* handle = (Lzma2DecompressHandle*)_lzma2_allocReported(1, sizeof(Lzma2DecompressHandle));
    if (!handle) {
        kavren_setDecompressError(record, kavren_kDecompressMemError);
        return nullptr;
    }
    // Zeroed, the decoder field is already in liblzma's LZMA_STREAM_INIT state.
    handle->allocator.alloc = _lzma2_decoderAlloc;
    handle->allocator.free = _lzma2_decoderFree;
    handle->allocator.opaque = handle;
    handle->source = codeStream;
    handle->nextReadPos = code_begin + 1;
    handle->endPos = code_end;
    handle->decoder.allocator = &handle->allocator;
    handle->inputPos = kInputBufSize;

    if (!_lzma2_decoderInit(handle, dictSize)) {
        _lzma2_release(plugin, handle);
        kavren_setDecompressError(record, kavren_kDecompressOpenError);
        return nullptr;
    }
    return handle;
}

static kavren_BOOL _lzma2_close(kavren_TDecompress* record, kavren_decompressHandle decompressHandle) {
    if (decompressHandle) _lzma2_release((TLzma2DecompressPlugin*)record, (Lzma2DecompressHandle*)decompressHandle);
    return kavren_TRUE;
}

// Reads the next block of the compressed range into the end of the empty input buffer.
static bool _lzma2_refill(Lzma2DecompressHandle* handle) {
    const kavren_StreamPos_t left = handle->endPos - handle->nextReadPos;
    const size_t n = left < kInputBufSize ? (size_t)left : kInputBufSize;
    kavren_byte* dst = handle->inputBuf + (kInputBufSize - n);
    if (!handle->source->read(handle->source, handle->nextReadPos, dst, handle->inputBuf + kInputBufSize)) return false;
    handle->inputPos = kInputBufSize - n;
    handle->nextReadPos += n;
    return true;
}

static kavren_BOOL _lzma2_decompress_part(kavren_decompressHandle decompressHandle, kavren_byte* out_part_data,
                                          kavren_byte* out_part_data_end) {
    Lzma2DecompressHandle* handle = (Lzma2DecompressHandle*)decompressHandle;
    assert(out_part_data <= out_part_data_end);
    lzma_stream* decoder = &handle->decoder;
    decoder->next_out = out_part_data;
    decoder->avail_out = (size_t)(out_part_data_end - out_part_data);
    while (decoder->avail_out > 0) {
        if (handle->inputPos == kInputBufSize && handle->nextReadPos < handle->endPos) {
            if (!_lzma2_refill(handle)) return kavren_FALSE;
        }
        const size_t availIn = kInputBufSize - handle->inputPos;
        const size_t availOut = decoder->avail_out;
        decoder->next_in = handle->inputBuf + handle->inputPos;
        decoder->avail_in = availIn;
        const lzma_ret ret = lzma_code(decoder, LZMA_RUN);
        handle->inputPos += availIn - decoder->avail_in;
        // Starved, corrupt, or ended before the range was filled.
        const bool isStuck = decoder->avail_in == availIn && decoder->avail_out == availOut;
        const bool isEndedEarly = ret == LZMA_STREAM_END && decoder->avail_out > 0;
        if ((ret != LZMA_OK && ret != LZMA_STREAM_END) || isStuck || isEndedEarly) {
            _lzma2_setHandleError(handle, kavren_kDecompressDataError);
            return kavren_FALSE;
        }
    }
    return kavren_TRUE;
}

static kavren_StreamPos_t _lzma2_codeEnd(kavren_decompressHandle decompressHandle) {
    const Lzma2DecompressHandle* handle = (const Lzma2DecompressHandle*)decompressHandle;
    return handle->nextReadPos - (kInputBufSize - handle->inputPos);
}

void lzma2DecompressPlugin_init(TLzma2DecompressPlugin* plugin, kavren_StreamPos_t maxDictSize) {
    kavren_TDecompress* record = &plugin->base;
    record->canOpen = _lzma2_canOpen;
    record->open = _lzma2_open;
    record->close = _lzma2_close;
    record->decompress_part = _lzma2_decompress_part;
    record->resetRange = nullptr;
    record->codeEnd = _lzma2_codeEnd;
    record->memUsage = _lzma2_memUsage;
    record->memLimit = maxDictSize;
    record->decodeError.store(kavren_kDecompressOk);
}

void lzma2DecompressPlugin_initForLimit(TLzma2DecompressPlugin* plugin, kavren_StreamPos_t maxWorkingMemoryBytes) {
    lzma2DecompressPlugin_init(plugin, std::max<kavren_StreamPos_t>(kLzma2DictSize, maxWorkingMemoryBytes));
}

kavren_TDecompress* lzma2DecompressPlugin_forVerify(void) {
    static TSharedLzma2Decompress shared;
    return &shared.record.base;
}
