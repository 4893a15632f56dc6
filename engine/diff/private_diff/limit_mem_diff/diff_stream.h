// diff_stream.h: the diff output writer of both diff formats. TDiffStream writes at increasing
// positions, reserves size fields (TPlaceholder) and rewrites them in place once their value is
// known, and pushes sections through a compression plugin (via TCompressedStream), storing a
// section plain when compressing it does not pay. TGeneratedStream and TSequentialStream are the
// bases of the input streams the writers generate on the fly.
#ifndef VORLIX_DIFF_STREAM_H
#define VORLIX_DIFF_STREAM_H

#include <exception>

#include "call_control.h"
#include "compress_plugin.h"
#include "mem_buf.h"

namespace mordu_private {

// An input stream record whose reading is C++ code that may throw. A compressor calls the
// record's read from C code or from its own threads, so no exception may leave it: the record keeps
// the first one and reports a failed read, and the writer rethrows it once the compressor is done.
class TGeneratedStream : public kavren_TStreamInput {
public:
    TGeneratedStream(const TGeneratedStream&) = delete;
    TGeneratedStream& operator=(const TGeneratedStream&) = delete;

    // Reads like the record does, but lets errors through.
    bool readDirect(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) {
        return _read(readFromPos, out_data, out_data_end);
    }
    // Rethrows the error a read through the record kept, if any.
    void rethrowReadError() const;

protected:
    TGeneratedStream();
    virtual ~TGeneratedStream() = default;
    virtual bool _read(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) = 0;

private:
    static kavren_BOOL _readRecord(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                   kavren_byte* out_data, kavren_byte* out_data_end);
    std::exception_ptr m_readError;
};

// A generated stream that is produced front to back: a read continues where the last one ended,
// or starts the stream again at 0; any other position throws readPosErrorMessage. After a failed
// read only a fresh start at 0 is accepted.
class TSequentialStream : public TGeneratedStream {
protected:
    explicit TSequentialStream(const char* readPosErrorMessage) : m_readPosErrorMessage(readPosErrorMessage) {}
    // Puts the generator back at position 0.
    virtual void restart() = 0;
    // Produces the next out_data_end - out_data bytes, which lie inside the stream.
    virtual bool readNext(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) = 0;

private:
    bool _read(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) final;
    const char* m_readPosErrorMessage;
    kavren_StreamPos_t m_readPos = kavren_kNullStreamPos;  // "nowhere": the first read starts afresh
};

// A byte range already written that is rewritten later at the same width; {0, 0} stands for none.
struct TPlaceholder {
    kavren_StreamPos_t pos;
    kavren_StreamPos_t pos_end;
    bool isNull() const { return pos == 0 && pos_end == 0; }
};

// The output stream handed to a compression plugin: it writes the plugin's output after the
// writer's position and silently drops everything once the output would pass the limit, so that
// the writer can tell a compression that does not pay without stopping the plugin half-way.
class TCompressedStream : public kavren_TStreamOutput {
public:
    TCompressedStream(const kavren_TStreamOutput* out_code, kavren_StreamPos_t writePos,
                      kavren_StreamPos_t kLimitOutCodeSize);
    TCompressedStream(const TCompressedStream&) = delete;
    TCompressedStream& operator=(const TCompressedStream&) = delete;

    bool isOverLimit() const { return m_isOverLimit; }
    kavren_StreamPos_t appendedSize() const { return m_appendedSize; }
    void rethrowWriteError() const;

private:
    static kavren_BOOL _writeRecord(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                    const kavren_byte* data, const kavren_byte* data_end);
    bool _write_code(kavren_StreamPos_t writeToPos, const kavren_byte* data, const kavren_byte* data_end);

    const kavren_TStreamOutput* m_out_code;
    const kavren_StreamPos_t m_writePosBegin;
    kavren_StreamPos_t m_writePos;
    const kavren_StreamPos_t m_writePosLimit;
    kavren_StreamPos_t m_appendedSize = 0;  // bytes the plugin has appended, kept or dropped
    bool m_isOverLimit = false;
    std::exception_ptr m_writeError;
};

class TDiffStream {
public:
    explicit TDiffStream(const kavren_TStreamOutput* out_diff, kavren_StreamPos_t writePos = 0);

    // From now on the streams pushed, pushTotal bytes in all, are read through control: their
    // reading is the progress of the pass in progress, and a cancellation refuses it.
    void watchPushes(kavren_TCallControl* control, kavren_StreamPos_t pushTotal) {
        m_control = control;
        m_pushTotal = pushTotal;
    }
    kavren_StreamPos_t getWritePos() const { return m_writePos; }
    void pushBack(const kavren_byte* data, size_t len);
    void packUInt(kavren_StreamPos_t uValue);
    // Writes packUInt(reservedValue) and returns its range, which then holds any value up to it.
    TPlaceholder packUInt_placeholder(kavren_StreamPos_t reservedValue);
    // Rewrites the placeholder's bytes with uValue in the placeholder's width.
    void packUInt_update(const TPlaceholder& placeholder, kavren_StreamPos_t uValue);

    // Writes the stream compressed when the plugin makes it smaller (more than
    // cancelSizeOnCancelCompress bytes shorter), plain otherwise, and puts the compressed size (0
    // when plain) into the placeholder unless it is null. With isMustCompress plain is an error.
    // Returns the bytes written.
    kavren_StreamPos_t pushStream(const kavren_TStreamInput* stream, const mordu_TCompress* compressPlugin,
                                  const TPlaceholder& placeholder, bool isMustCompress = false,
                                  kavren_StreamPos_t cancelSizeOnCancelCompress = 0);
    // The same for a generated stream: an error one of its reads kept is the cause of any failure.
    kavren_StreamPos_t pushStream(TGeneratedStream& stream, const mordu_TCompress* compressPlugin,
                                  const TPlaceholder& placeholder, bool isMustCompress = false,
                                  kavren_StreamPos_t cancelSizeOnCancelCompress = 0);

private:
    void _packUInt_limit(kavren_StreamPos_t uValue, kavren_StreamPos_t limitOutSize);
    void _pushStream(const kavren_TStreamInput* stream);

    const kavren_TStreamOutput* m_out_diff;
    kavren_StreamPos_t m_writePos;
    TAutoMem m_copyBuf;
    kavren_TCallControl* m_control = nullptr;
    kavren_StreamPos_t m_pushTotal = 0;
    kavren_StreamPos_t m_pushedSize = 0;  // of the streams pushed before
};

}  // namespace mordu_private

#endif
