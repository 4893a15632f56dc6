// mem_buf.h: owned working memory of the diff side (TAutoMem) and an output stream that appends to
// a caller's byte vector (TVectorAsStreamOutput).
#ifndef VORLIX_MEM_BUF_H
#define VORLIX_MEM_BUF_H

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "patch/patch_types.h"

namespace mordu_private {

// What TAutoMem throws when the memory cannot be had.
class TAllocError : public std::runtime_error {
public:
    TAllocError() : std::runtime_error("TAutoMem::TAutoMem() realloc() error!") {}
};

// A byte buffer that grows by reallocation and frees itself.
class TAutoMem {
public:
    TAutoMem() = default;
    explicit TAutoMem(size_t size) { realloc(size); }
    ~TAutoMem() { std::free(m_data); }
    TAutoMem(const TAutoMem&) = delete;
    TAutoMem& operator=(const TAutoMem&) = delete;

    kavren_byte* data() const { return m_data; }
    kavren_byte* data_end() const { return m_data + m_size; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }

    // Sets the size to newSize, reallocating when the capacity is smaller; the content up to the
    // smaller of both sizes is kept.
    void realloc(size_t newSize) {
        if (newSize > m_capacity) {
            void* p = std::realloc(m_data, newSize);
            if (!p) throw TAllocError();
            m_data = (kavren_byte*)p;
            m_capacity = newSize;
        }
        m_size = newSize;
    }
    void clear() {
        std::free(m_data);
        m_data = nullptr;
        m_size = m_capacity = 0;
    }

private:
    kavren_byte* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// Output stream over a growable byte vector the caller owns; unbounded. A write may land at any
// position up to the current length (appending there, overwriting below it).
struct TVectorAsStreamOutput : public kavren_TStreamOutput {
    explicit TVectorAsStreamOutput(std::vector<kavren_byte>& dst);
    // streamHandle points at this object, so a copy would still write through the original.
    TVectorAsStreamOutput(const TVectorAsStreamOutput&) = delete;
    TVectorAsStreamOutput& operator=(const TVectorAsStreamOutput&) = delete;
    std::vector<kavren_byte>& m_dst;
};

}  // namespace mordu_private

#endif
