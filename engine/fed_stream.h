// fed_stream.h: an input stream fed from another thread. A producer hands bytes over as they arrive
// and never waits; the reader, a patcher on a worker thread, waits until the bytes it asks for are
// there. The bytes wait in a ring of fixed capacity, so a producer faster than the reader is held
// back: push takes only what fits, and the space listener tells it when half the ring is free
// again. abort() makes every read fail, a waiting one included, so the reader is never left waiting
// for bytes that will not come, and so does an idle timeout once no bytes have come for that long
// while the reader waits for them. The ring's memory is given back as soon as no read can come any
// more (the reader has left, or the stream was aborted with no reader inside), not only when the
// stream is destroyed, which its owner may do much later.
#ifndef VORLIX_FED_STREAM_H
#define VORLIX_FED_STREAM_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "patch/patch_types.h"

class TFedStream {
public:
    explicit TFedStream(kavren_size_t capacity);
    TFedStream(const TFedStream&) = delete;
    TFedStream& operator=(const TFedStream&) = delete;

    // ---- the producer's side; none of these waits.
    // Copies as many bytes as fit into the ring and returns how many. Once the reader is done (or
    // the stream aborted) every byte is taken and dropped.
    kavren_size_t push(const kavren_byte* data, kavren_size_t size);
    // No more bytes will come: reads past what was pushed fail.
    void end();
    // Every read fails from now on. With waitForReader, returns only once a reader that is inside
    // beginReading/endReading has left (it is woken first).
    void abort(bool waitForReader);

    // ---- the reader's side.
    // Once the reader has waited this long since it began to wait or since the last bytes came,
    // whichever is later, the stream is aborted (isTimedOut). Zero, the default, waits for ever.
    // Set before reading begins.
    void setIdleTimeout(std::chrono::milliseconds timeout);
    bool isTimedOut() const;
    // False when the stream was aborted before reading began.
    bool beginReading(std::function<void()> spaceListener);
    // Drops the listener; later pushes take and drop their bytes.
    void endReading();
    bool isAborted() const;
    // Waits until size bytes are buffered or the producer has ended, and copies what there is
    // without consuming it. Returns the count, or false when aborted.
    bool peek(kavren_byte* out, kavren_size_t size, kavren_size_t* out_count);
    // Consumes bytes up to position pos (never backwards), then reads until size bytes or the end.
    bool readSomeAt(kavren_StreamPos_t pos, kavren_byte* out, kavren_size_t size, kavren_size_t* out_count);

    // The stream as the patchers read it: streamSize as given, reads at increasing positions (a
    // read may skip bytes ahead, none may go back), each whole or failing.
    const kavren_TStreamInput* input(kavren_StreamPos_t streamSize);

private:
    // Takes the ring's memory out, for the caller to free once the lock is released.
    std::vector<kavren_byte> takeRing();
    bool waitForBytes(std::unique_lock<std::mutex>& lock, kavren_size_t wanted);
    kavren_size_t consume(kavren_byte* out, kavren_size_t size, std::function<void()>* out_listener);
    bool readAt(kavren_StreamPos_t pos, kavren_byte* out, kavren_size_t size, bool isWhole, kavren_size_t* out_count);
    static kavren_BOOL _read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                             kavren_byte* out_data_end);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // bytes pushed, end, abort, reader left
    std::vector<kavren_byte> m_ring;
    kavren_size_t m_head = 0;           // ring index of the next unread byte
    kavren_size_t m_size = 0;           // bytes in the ring
    kavren_StreamPos_t m_position = 0;  // stream position of the next unread byte
    bool m_isEnded = false;
    bool m_isAborted = false;
    bool m_isReading = false;
    bool m_isReaderDone = false;
    bool m_isProducerWaiting = false;  // a push came up short and has not been told of space yet
    bool m_isTimedOut = false;
    std::chrono::milliseconds m_idleTimeout{0};
    std::chrono::steady_clock::time_point m_lastPush;  // when bytes last came
    std::function<void()> m_spaceListener;
    kavren_TStreamInput m_input;
};

#endif
