// old_index.h: TOldIndex, the index of the old data that the in-memory cover search looks matches up
// in: one suffix string over all of it, or several over consecutive pieces of it, sorted side by side
// on several threads (libdivsufsort's sort runs on one, and on large data it is most of a diff). A
// lookup searches every piece and keeps the longest match.
#ifndef VORLIX_OLD_INDEX_H
#define VORLIX_OLD_INDEX_H

#include <cstdint>
#include <memory>
#include <vector>

#include "diff/private_diff/suffix_string.h"
#include "patch/patch_types.h"

namespace mordu_private {

class TOldIndex {
public:
    // A suffix string over old[oldBegin, oldBegin + its size).
    struct TPiece {
        const TSuffixString* sstring;
        int64_t oldBegin;
    };

    // Each piece but the last reaches this many bytes into the next one, so that its suffixes sort
    // as they would in the whole on as many bytes as a lookup compares, and a match that begins in
    // a piece is found in it.
    static constexpr int64_t kPieceOverlap = (int64_t)TSuffixString::kMaxCompareLen;
    // Pieces are made this large at least: smaller ones sort no faster for their number, and every
    // lookup searches them all.
    static constexpr int64_t kMinPieceSize = (int64_t)8 << 20;

    // The one suffix string over all of the old data (not owned).
    TOldIndex(const TSuffixString& whole) : m_pieces{TPiece{&whole, 0}} {}
    // Builds the index of [old, old_end) on threadCount threads: one suffix string, or with several
    // threads over large data that holds most of [newData, newData_end), one per thread over
    // consecutive pieces, sorted side by side. Throws "suffixString_create() error." when a sort fails.
    TOldIndex(const kavren_byte* old, const kavren_byte* old_end, const kavren_byte* newData,
              const kavren_byte* newData_end, size_t threadCount);
    // The same in pieceCount pieces (at least 1), whatever their size.
    TOldIndex(const kavren_byte* old, const kavren_byte* old_end, size_t pieceCount, size_t threadCount);
    TOldIndex(const TOldIndex&) = default;
    TOldIndex& operator=(const TOldIndex&) = delete;

    size_t pieceCount() const { return m_pieces.size(); }
    const TPiece& piece(size_t i) const { return m_pieces[i]; }
    // Old position of the suffix at suffix-array position saPos of piece i.
    int64_t oldPos(size_t i, int64_t saPos) const { return m_pieces[i].oldBegin + m_pieces[i].sstring->SA(saPos); }

private:
    std::vector<TPiece> m_pieces;
    // The suffix strings built here; shared by the copies (which the lookups of a search hold).
    std::shared_ptr<std::vector<std::unique_ptr<TSuffixString>>> m_own;
};

}  // namespace mordu_private

#endif
