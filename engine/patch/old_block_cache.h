// old_block_cache.h: an input stream over old data that serves short reads from a cache of aligned
// blocks in the caller's memory. Patching many short covers reads old data at scattered positions,
// one small read each; through this cache a cover that returns to a region read before costs a
// copy from memory, and a block is read from the old stream once for as long as it stays cached.
// Reads of a block's size or more go straight to the old stream.
#ifndef VORLIX_OLD_BLOCK_CACHE_H
#define VORLIX_OLD_BLOCK_CACHE_H

#include "patch_types.h"

constexpr kavren_size_t kavren_kOldBlockSize = 4096;
// Blocks per set: a block may stay in any slot of the set its index hashes to.
constexpr kavren_size_t kavren_kOldBlockWays = 8;

struct TOldBlockSlot {
    kavren_StreamPos_t blockIndex;  // the block held, + 1; 0 when the slot is empty
    kavren_StreamPos_t lastUse;     // use clock of the last read served, for replacing within the set
};

struct TOldBlockCache {
    kavren_TStreamInput stream;  // what the patcher reads; the same size as the old stream
    const kavren_TStreamInput* oldStream;
    TOldBlockSlot* slots;    // setCount * kavren_kOldBlockWays
    kavren_byte* blocks;     // one block per slot
    kavren_size_t setCount;  // a power of 2
    kavren_StreamPos_t useClock;
};

// The smallest memory a cache can be placed in: one set with its record.
kavren_size_t kavren_oldBlockCache_minMemSize();
// Places the cache in [mem, memEnd), as many sets as fit, over oldStream; null when not even one
// set fits. The cache's stream then stands in for oldStream.
TOldBlockCache* _oldBlockCache_init(const kavren_TStreamInput* oldStream, kavren_byte* mem, kavren_byte* memEnd);

#endif
