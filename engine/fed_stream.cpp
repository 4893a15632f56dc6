// fed_stream.cpp: the ring between the producer and the reader of a fed stream.
#include "fed_stream.h"

#include <algorithm>
#include <cstring>

// Bytes enter at the tail of a circular buffer in push and leave at its head through consume,
// which readAt calls in rounds until the request is met. One mutex guards the state both threads
// share, and one condition variable signals its changes, so every wait rechecks its own condition.
// The reader brackets its reads with beginReading and endReading, and that bracket decides whether
// abort may free the buffer or must leave it to the reader. The constructor fills in the stream
// struct with size 0; a later input call sets the real size.
TFedStream::TFedStream(kavren_size_t capacity) : m_ring(capacity) { input(0); }

kavren_size_t TFedStream::push(const kavren_byte* data, kavren_size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reporting the full size lets the producer carry on as if all was taken. It also keeps the
    // modulo below away from a ring that takeRing has emptied, whose capacity is 0.
    if (m_isReaderDone || m_isAborted) return size;
    const kavren_size_t capacity = m_ring.size();
    const kavren_size_t n = std::min(size, capacity - m_size);
    const kavren_size_t tail = (m_head + m_size) % capacity;
    // The free space may wrap. With capacity 8, head 6 and 1 byte held, pushing 5 gives tail 7: 1
    // byte goes to the end and 4 to the front.
    const kavren_size_t first = std::min(n, capacity - tail);
    memcpy(m_ring.data() + tail, data, first);
    memcpy(m_ring.data(), data + first, n - first);
    m_size += n;
    if (n < size) m_isProducerWaiting = true;
    if (n > 0) {
        m_lastPush = std::chrono::steady_clock::now();
        m_changed.notify_all();
    }
    return n;
}

void TFedStream::end() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isEnded = true;
    m_changed.notify_all();
}

std::vector<kavren_byte> TFedStream::takeRing() {
    std::vector<kavren_byte> ring;
    ring.swap(m_ring);
    m_head = 0;
    m_size = 0;
    return ring;
}

void TFedStream::abort(bool waitForReader) {
    // Declared before the lock, so it is destroyed after it and the memory is freed with the mutex
    // released.
    std::vector<kavren_byte> ring;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_isAborted = true;
    m_changed.notify_all();
    // The wait ends only when endReading runs, so the reading thread must not ask for it itself,
    // not even from its space listener.
    if (waitForReader) m_changed.wait(lock, [this] { return !m_isReading; });
    if (!m_isReading) ring = takeRing();  // a reader inside still reads it, until it leaves
}

bool TFedStream::beginReading(std::function<void()> spaceListener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_isAborted) return false;
    m_isReading = true;
    m_spaceListener = std::move(spaceListener);
    return true;
}

void TFedStream::endReading() {
    std::vector<kavren_byte> ring;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isReading = false;
    m_isReaderDone = true;
    m_spaceListener = nullptr;
    ring = takeRing();
    m_changed.notify_all();
}

bool TFedStream::isAborted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_isAborted;
}

void TFedStream::setIdleTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idleTimeout = timeout;
}

bool TFedStream::isTimedOut() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_isTimedOut;
}

// Waits until wanted bytes are buffered (at most the ring's capacity) or the producer has ended;
// false when aborted, or when the idle timeout passed first.
bool TFedStream::waitForBytes(std::unique_lock<std::mutex>& lock, kavren_size_t wanted) {
    // The ring can't hold more than its capacity, so a larger request would otherwise wait until
    // the end or an abort.
    wanted = std::min(wanted, m_ring.size());
    const auto isReady = [&] { return m_isAborted || m_isEnded || m_size >= wanted; };
    if (m_idleTimeout.count() == 0) {
        m_changed.wait(lock, isReady);
        return !m_isAborted;
    }
    const auto waitBegan = std::chrono::steady_clock::now();
    while (!isReady()) {
        // Worked out anew each round, because a push moves it: with a 100 ms timeout, a wait begun
        // at 0 and bytes at 60, it becomes 160.
        const auto deadline = std::max(waitBegan, m_lastPush) + m_idleTimeout;
        if (std::chrono::steady_clock::now() >= deadline) {
            m_isTimedOut = true;
            m_isAborted = true;
            break;
        }
        m_changed.wait_until(lock, deadline);
    }
    return !m_isAborted;
}

// Takes up to size bytes off the ring (into out, or dropping them when out is null). When a
// producer waits and half the ring is free, out_listener receives the listener to tell it.
kavren_size_t TFedStream::consume(kavren_byte* out, kavren_size_t size, std::function<void()>* out_listener) {
    const kavren_size_t capacity = m_ring.size();
    const kavren_size_t n = std::min(size, m_size);
    if (out) {
        const kavren_size_t first = std::min(n, capacity - m_head);
        memcpy(out, m_ring.data() + m_head, first);
        memcpy(out + first, m_ring.data(), n - first);
    }
    m_head = (m_head + n) % capacity;
    m_size -= n;
    m_position += n;
    if (m_isProducerWaiting && capacity - m_size >= capacity / 2) {
        m_isProducerWaiting = false;
        *out_listener = m_spaceListener;
    }
    return n;
}

// Head and position stay put, so a later read gets the same bytes again. The count falls short of
// size when the producer ended early or size exceeds the capacity.
bool TFedStream::peek(kavren_byte* out, kavren_size_t size, kavren_size_t* out_count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!waitForBytes(lock, size)) return false;
    const kavren_size_t n = std::min(size, m_size);
    const kavren_size_t first = std::min(n, m_ring.size() - m_head);
    memcpy(out, m_ring.data() + m_head, first);
    memcpy(out + first, m_ring.data(), n - first);
    *out_count = n;
    return true;
}

// Reads from position pos until size bytes or the end; with isWhole, fewer than size fails.
bool TFedStream::readAt(kavren_StreamPos_t pos, kavren_byte* out, kavren_size_t size, bool isWhole,
                        kavren_size_t* out_count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (pos < m_position) return false;
    kavren_size_t done = 0;
    // Skips to pos, then reads; each round takes what the ring holds, waiting for more when empty.
    while (m_position < pos || done < size) {
        if (!waitForBytes(lock, 1)) return false;
        // Without an abort, an empty ring after the wait means the producer has ended.
        if (m_size == 0) break;  // ended
        std::function<void()> listener;
        if (m_position < pos)
            consume(nullptr, (kavren_size_t)std::min<kavren_StreamPos_t>(pos - m_position, m_size), &listener);
        else
            done += consume(out + done, size - done, &listener);
        if (listener) {
            // The listener may call push, which takes this same non-recursive mutex, so it runs
            // unlocked. An abort can slip in meanwhile, hence the check after the loop.
            lock.unlock();
            listener();
            lock.lock();
        }
    }
    // The position falls short when the stream ended before pos: with 10 bytes pushed and pos 12
    // it stops at 10 and fails, while pos 10 succeeds with a count of 0 unless isWhole wants more.
    if (m_isAborted || m_position != pos + done) return false;
    *out_count = done;
    return !isWhole || done == size;
}

bool TFedStream::readSomeAt(kavren_StreamPos_t pos, kavren_byte* out, kavren_size_t size, kavren_size_t* out_count) {
    return readAt(pos, out, size, false, out_count);
}

kavren_BOOL TFedStream::_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                              kavren_byte* out_data_end) {
    TFedStream* self = (TFedStream*)stream->streamHandle;
    const kavren_size_t size = (kavren_size_t)(out_data_end - out_data);
    // Comparing size with what remains, after checking readFromPos, avoids a sum that could
    // overflow.
    if (readFromPos > stream->streamSize || size > stream->streamSize - readFromPos) return kavren_FALSE;
    kavren_size_t count;
    return self->readAt(readFromPos, out_data, size, true, &count) ? kavren_TRUE : kavren_FALSE;
}

// The struct is a member: the pointer lasts as long as this object, and another call changes the
// size seen through earlier pointers.
const kavren_TStreamInput* TFedStream::input(kavren_StreamPos_t streamSize) {
    m_input.streamHandle = this;
    m_input.streamSize = streamSize;
    m_input.read = _read;
    return &m_input;
}
