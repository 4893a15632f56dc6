// old_index.cpp: cutting the old data into pieces and sorting them side by side.
#include "old_index.h"

#include <algorithm>

#include "parallel_tasks.h"

namespace mordu_private {

TOldIndex::TOldIndex(const kavren_byte* old, const kavren_byte* old_end, size_t threadCount)
    : m_own(std::make_shared<std::vector<std::unique_ptr<TSuffixString>>>()) {
    const int64_t oldSize = old_end - old;
    const size_t pieceCount = (size_t)std::max((int64_t)1, std::min((int64_t)threadCount, oldSize / kMinPieceSize));
    std::vector<std::unique_ptr<TSuffixString>>& own = *m_own;
    for (size_t i = 0; i < pieceCount; ++i) {
        own.emplace_back(new TSuffixString());
        m_pieces.push_back(TPiece{own.back().get(), oldSize * (int64_t)i / (int64_t)pieceCount});
    }
    parallel_for(pieceCount, threadCount, [&](size_t i) {
        const int64_t end = i + 1 < pieceCount ? m_pieces[i + 1].oldBegin + kPieceOverlap : oldSize;
        own[i]->resetSuffixString(old + m_pieces[i].oldBegin, old + std::min(end, oldSize));
    });
}

}  // namespace mordu_private
