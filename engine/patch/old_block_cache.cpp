// old_block_cache.cpp: the set-associative cache of old-data blocks.
#include "old_block_cache.h"

#include <cstring>

#include "patch_util.h"

static kavren_size_t _setMemSize() { return kavren_kOldBlockWays * (sizeof(TOldBlockSlot) + kavren_kOldBlockSize); }

kavren_size_t kavren_oldBlockCache_minMemSize() { return sizeof(TOldBlockCache) + kavren_kBlockAlign + _setMemSize(); }

// Spreads neighbouring block indexes over the sets.
static kavren_size_t _setOf(const TOldBlockCache* cache, kavren_StreamPos_t blockIndex) {
    // The mask works as a modulo because setCount is a power of 2; with a single set it is 0 and
    // all blocks share set 0.
    return (kavren_size_t)((blockIndex * 0x9E3779B97F4A7C15ull) >> 32) & (cache->setCount - 1);
}

// The slot holding blockIndex, loading it into the least recently used slot of its set when it is
// not cached; null when the load failed.
static const kavren_byte* _cachedBlock(TOldBlockCache* cache, kavren_StreamPos_t blockIndex) {
    const kavren_size_t first = _setOf(cache, blockIndex) * kavren_kOldBlockWays;
    kavren_size_t victim = first;
    for (kavren_size_t i = first; i < first + kavren_kOldBlockWays; ++i) {
        TOldBlockSlot& slot = cache->slots[i];
        if (slot.blockIndex == blockIndex + 1) {
            slot.lastUse = ++cache->useClock;
            return cache->blocks + i * kavren_kOldBlockSize;
        }
        // A slot not yet filled has lastUse 0 while the clock hands out values from 1 up, so empty
        // slots are taken before a held block is dropped.
        if (slot.lastUse < cache->slots[victim].lastUse) victim = i;
    }
    TOldBlockSlot& slot = cache->slots[victim];
    kavren_byte* const block = cache->blocks + victim * kavren_kOldBlockSize;
    const kavren_StreamPos_t pos = blockIndex * kavren_kOldBlockSize;
    const kavren_StreamPos_t size = cache->oldStream->streamSize;
    // The last block may be short: with 10000 bytes of old data, block 2 starts at 8192 and only
    // 1808 bytes are read.
    const kavren_size_t length = (kavren_size_t)(size - pos < kavren_kOldBlockSize ? size - pos : kavren_kOldBlockSize);
    // The read overwrites the block, so a failure that left the old index in place would let a
    // later lookup hit damaged bytes.
    slot.blockIndex = 0;  // until the read succeeded
    if (!cache->oldStream->read(cache->oldStream, pos, block, block + length)) return nullptr;
    slot.blockIndex = blockIndex + 1;
    slot.lastUse = ++cache->useClock;
    return block;
}

static kavren_BOOL _oldBlockCache_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                       kavren_byte* out_data, kavren_byte* out_data_end) {
    TOldBlockCache* cache = (TOldBlockCache*)stream->streamHandle;
    kavren_size_t length = (kavren_size_t)(out_data_end - out_data);
    if (!kavren_isRangeIn(readFromPos, length, stream->streamSize)) return kavren_FALSE;
    if (length >= kavren_kOldBlockSize)
        return cache->oldStream->read(cache->oldStream, readFromPos, out_data, out_data_end);
    while (length > 0) {
        const kavren_StreamPos_t blockIndex = readFromPos / kavren_kOldBlockSize;
        const kavren_size_t offset = (kavren_size_t)(readFromPos % kavren_kOldBlockSize);
        const kavren_byte* block = _cachedBlock(cache, blockIndex);
        if (!block) return kavren_FALSE;
        const kavren_size_t n = length < kavren_kOldBlockSize - offset ? length : kavren_kOldBlockSize - offset;
        memcpy(out_data, block + offset, n);
        out_data += n;
        readFromPos += n;
        length -= n;
    }
    return kavren_TRUE;
}

TOldBlockCache* _oldBlockCache_init(const kavren_TStreamInput* oldStream, kavren_byte* mem, kavren_byte* memEnd) {
    kavren_byte* const begin = kavren_alignUp(mem, kavren_kBlockAlign);
    if (begin > memEnd || (kavren_size_t)(memEnd - begin) < sizeof(TOldBlockCache) + _setMemSize()) return nullptr;
    const kavren_size_t sets = ((kavren_size_t)(memEnd - begin) - sizeof(TOldBlockCache)) / _setMemSize();
    kavren_size_t setCount = 1;
    while (setCount * 2 <= sets) setCount *= 2;
    TOldBlockCache* cache = (TOldBlockCache*)begin;
    cache->stream.streamHandle = cache;
    cache->stream.streamSize = oldStream->streamSize;
    cache->stream.read = _oldBlockCache_read;
    cache->oldStream = oldStream;
    cache->setCount = setCount;
    cache->useClock = 0;
    cache->slots = (TOldBlockSlot*)(cache + 1);
    memset(cache->slots, 0, setCount * kavren_kOldBlockWays * sizeof(TOldBlockSlot));
    cache->blocks = (kavren_byte*)(cache->slots + setCount * kavren_kOldBlockWays);
    return cache;
}
