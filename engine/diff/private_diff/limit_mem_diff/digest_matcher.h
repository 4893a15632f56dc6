// digest_matcher.h: the block digest matcher. It finds exact matches (covers) between an old and a
// new stream without loading either whole: the old data is cut into blocks whose rolling hashes stay
// in memory with a sorted index and a Bloom filter (14 to 16 bytes per block), then the new data is
// scanned once with the same rolling hash, and every window whose hash is known is verified against
// the old data and extended both ways.
#ifndef VORLIX_DIGEST_MATCHER_H
#define VORLIX_DIGEST_MATCHER_H

#include <cstddef>
#include <vector>

#include "call_control.h"
#include "diff/private_diff/limit_mem_diff/digest_match_private_types.h"
#include "mem_buf.h"
#include "parallel_tasks.h"
#include "patch/patch_types.h"

namespace mordu_private {

template <class TIndex>
class TDigestSearcher;

class TDigestMatcher {
public:
    // Hashes the old data's blocks and builds the filter and the index. kMatchBlockSize is adjusted
    // to the old data's size (see blockSize()); old data shorter than a block gives no blocks.
    // control (may be null) receives the progress of hashing and of the scan, and stops both.
    TDigestMatcher(const kavren_TStreamInput* oldData, const kavren_TStreamInput* newData, size_t kMatchBlockSize,
                   const mordu_TMTSets_s& threadSettings, kavren_TCallControl* control = nullptr);
    TDigestMatcher(const TDigestMatcher&) = delete;
    TDigestMatcher& operator=(const TDigestMatcher&) = delete;

    // Scans the new data once and appends the covers found, in increasing newPos. Run it once.
    void search_cover(std::vector<kavren_TCover>& covers);
    size_t getSearchThreadNum() const { return 1; }

    size_t blockSize() const { return m_kMatchBlockSize; }
    kavren_StreamPos_t blockCount() const { return m_blockCount; }

private:
    template <class TIndex>
    friend class TDigestSearcher;

    void getDigests();
    void _hashBlocks();
    template <class TIndex>
    void _sortIndex();
    template <class TIndex>
    void _search(std::vector<kavren_TCover>& covers);
    kavren_StreamPos_t _blockPos(kavren_StreamPos_t block) const;

    const kavren_TStreamInput* m_oldData;
    const kavren_TStreamInput* m_newData;
    kavren_TCallControl* m_control;
    size_t m_kMatchBlockSize;
    size_t m_threadNum;  // threads that sort the index
    kavren_StreamPos_t m_blockCount;
    size_t m_lookAheadBlocks;  // blocks past a window that narrowing may look at
    size_t m_backupSize;       // history kept before the scan window and before a candidate block
    size_t m_newCacheSize;
    size_t m_oldCacheSize;
    size_t m_oldMinCacheSize;
    bool m_isLargeIndex;  // index entries are size_t rather than 32-bit
    TAutoMem m_buf;       // the search thread's new-data and old-data caches
    TAutoMem m_digests;   // one 64-bit digest per block
    TAutoMem m_index;     // block numbers in TIndex_comp order
    // Where each range of digests (by their top m_bucketBits bits) begins in the index; lets the
    // index be sorted bucket by bucket and searched within one bucket.
    TAutoMem m_buckets;
    unsigned m_bucketBits;
    TBloomFilter m_filter;
};

// Finds the covers between oldData and newData into covers (cleared first) with blocks of
// kMatchBlockSize bytes; threadSettings may be null. The result is sorted by newPos, without overlap
// in the new data, and every cover is an exact match of at least 16 bytes. With a control the
// search makes two passes of it, indexing (the old size) and matching (the new size).
void get_match_covers_by_stream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                std::vector<kavren_TCover>& covers, size_t kMatchBlockSize,
                                const mordu_TMTSets_s* threadSettings, kavren_TCallControl* control = nullptr);

}  // namespace mordu_private

#endif
