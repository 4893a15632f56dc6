// mem_buf.cpp: the vector-backed output stream.
#include "mem_buf.h"

#include <cstring>

namespace mordu_private {

// Lets stream callbacks work on a byte vector. The constructor stores the object's own address in
// streamHandle, and both callbacks cast it back to reach the vector, whose current length marks
// the end of what can be read.
static kavren_BOOL _vector_write(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                 const kavren_byte* data, const kavren_byte* data_end) {
    std::vector<kavren_byte>& dst = ((const TVectorAsStreamOutput*)stream->streamHandle)->m_dst;
    const size_t length = (size_t)(data_end - data);
    // A write past the end would leave a gap, so it is refused.
    if (writeToPos > dst.size()) return kavren_FALSE;
    if (writeToPos == dst.size()) {
        dst.insert(dst.end(), data, data_end);
        return kavren_TRUE;
    }
    // Writing 4 bytes at 8 into 10 bytes grows the vector to 12.
    if (dst.size() < writeToPos + length) dst.resize((size_t)writeToPos + length);
    if (length > 0) memcpy(dst.data() + writeToPos, data, length);
    return kavren_TRUE;
}

static kavren_BOOL _vector_read_writed(const kavren_TStreamOutput* stream, kavren_StreamPos_t readFromPos,
                                       kavren_byte* out_data, kavren_byte* out_data_end) {
    const std::vector<kavren_byte>& dst = ((const TVectorAsStreamOutput*)stream->streamHandle)->m_dst;
    const size_t length = (size_t)(out_data_end - out_data);
    // Subtracting after the first test keeps a huge position from wrapping the sum.
    if (readFromPos > dst.size() || length > dst.size() - readFromPos) return kavren_FALSE;
    if (length > 0) memcpy(out_data, dst.data() + readFromPos, length);
    return kavren_TRUE;
}

TVectorAsStreamOutput::TVectorAsStreamOutput(std::vector<kavren_byte>& dst) : m_dst(dst) {
    streamHandle = this;
    streamSize = kavren_kNullStreamPos;
    read_writed = _vector_read_writed;
    write = _vector_write;
}

}  // namespace mordu_private
