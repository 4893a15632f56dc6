// The fed stream and the patch that reads it: bytes pushed in pieces through a small ring arrive
// whole and in order, the producer is told of room, reads only move forward, abort wakes a waiting
// reader, an idle timeout fails one that waits too long, and the fed patch commits only a verified
// result and leaves nothing when aborted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fed_patch_operation.h"
#include "fed_stream.h"
#include "operations.h"
#include "patch_test_support.h"
#include "temp_dir.h"
#include "thrown_message.h"

using namespace patch_test;

namespace {

// A producer on its own thread, as JavaScript is to the patch: it pushes pieces of varied sizes
// and, when the ring is full, waits to be told of room.
class TProducer {
public:
    TProducer(TFedStream& feed, const Bytes& data, size_t stopAfter = SIZE_MAX)
        : m_feed(feed), m_data(data), m_stopAfter(stopAfter), m_thread([this] { run(); }) {}
    ~TProducer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_isStopped = true;
        }
        m_room.notify_all();
        m_thread.join();
    }
    // The feed's space listener.
    std::function<void()> listener() {
        return [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hasRoom = true;
            ++spaceCalls;
            m_room.notify_all();
        };
    }
    std::atomic<int> spaceCalls{0};

private:
    void run() {
        size_t pos = 0;
        const size_t end = std::min(m_data.size(), m_stopAfter);
        for (size_t piece = 1; pos < end; piece = piece * 7 % 3001 + 1) {
            const size_t n = std::min(piece, end - pos);
            for (size_t taken = 0; taken < n;) {
                const size_t now = m_feed.push(m_data.data() + pos + taken, n - taken);
                taken += now;
                if (taken == n) break;
                std::unique_lock<std::mutex> lock(m_mutex);
                m_room.wait(lock, [this] { return m_hasRoom || m_isStopped; });
                if (m_isStopped) return;
                m_hasRoom = false;
            }
            pos += n;
        }
        if (pos == m_data.size()) m_feed.end();
    }

    TFedStream& m_feed;
    const Bytes& m_data;
    size_t m_stopAfter;
    std::mutex m_mutex;
    std::condition_variable m_room;
    bool m_hasRoom = false;
    bool m_isStopped = false;
    std::thread m_thread;
};

}  // namespace

TEST(FedStream, PiecesPushedThroughASmallRingArriveWholeAndInOrder) {
    const Bytes data = randomBytes(300000, 1);
    TFedStream feed(1000);
    TProducer producer(feed, data);
    ASSERT_TRUE(feed.beginReading(producer.listener()));
    const kavren_TStreamInput* in = feed.input(data.size());
    Bytes got(data.size());
    // Reads of varied sizes, some far larger than the ring, and one that skips bytes ahead.
    size_t pos = 0, skippedAt = 0;
    for (size_t n = 1; pos < data.size(); n = n * 5 % 7919 + 1) {
        if (skippedAt == 0 && pos >= 100000) {
            skippedAt = pos;
            pos += 50;  // the skipped bytes stay zero
        }
        n = std::min(n, data.size() - pos);
        ASSERT_TRUE(in->read(in, pos, got.data() + pos, got.data() + pos + n)) << pos;
        pos += n;
    }
    Bytes expected = data;
    std::fill(expected.begin() + skippedAt, expected.begin() + skippedAt + 50, 0);
    EXPECT_TRUE(got == expected);
    EXPECT_GT(producer.spaceCalls.load(), 100);
    feed.endReading();
}

TEST(FedStream, PeekLeavesTheBytesReadsOnlyMoveForwardAndStopAtTheEnd) {
    TFedStream feed(64);
    const Bytes data = bytesOf("0123456789");
    ASSERT_EQ(feed.push(data.data(), data.size()), data.size());
    feed.end();
    ASSERT_TRUE(feed.beginReading(nullptr));
    kavren_byte buf[100];
    size_t count = 0;
    ASSERT_TRUE(feed.peek(buf, 4, &count));
    EXPECT_EQ(std::string(buf, buf + count), "0123");
    ASSERT_TRUE(feed.peek(buf, 100, &count));  // the end has come: what there is
    EXPECT_EQ(count, 10u);
    const kavren_TStreamInput* in = feed.input(10);
    ASSERT_TRUE(in->read(in, 2, buf, buf + 3));
    EXPECT_EQ(std::string(buf, buf + 3), "234");
    EXPECT_FALSE(in->read(in, 1, buf, buf + 1));  // backwards
    EXPECT_FALSE(in->read(in, 8, buf, buf + 3));  // past the stream's size
    ASSERT_TRUE(feed.readSomeAt(6, buf, sizeof(buf), &count));
    EXPECT_EQ(std::string(buf, buf + count), "6789");
    feed.endReading();
    EXPECT_EQ(feed.push(data.data(), data.size()), data.size());  // dropped once the reader is done
}

TEST(FedStream, AnIdleTimeoutFailsAReaderOnlyWhenNoBytesCameForThatLong) {
    // Bytes 30 ms apart keep a reader with a timeout of 300 ms going for longer than that; then the
    // producer stalls and the waiting read fails.
    TFedStream feed(64);
    feed.setIdleTimeout(std::chrono::milliseconds(300));
    ASSERT_TRUE(feed.beginReading(nullptr));
    std::thread producer([&] {
        for (kavren_byte b = 0; b < 20; ++b) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            feed.push(&b, 1);
        }
    });
    const kavren_TStreamInput* in = feed.input(21);
    kavren_byte buf[21];
    ASSERT_TRUE(in->read(in, 0, buf, buf + 20));
    EXPECT_FALSE(feed.isTimedOut());
    EXPECT_FALSE(in->read(in, 20, buf + 20, buf + 21));
    EXPECT_TRUE(feed.isTimedOut());
    EXPECT_TRUE(feed.isAborted());
    producer.join();
    feed.endReading();
}

TEST(FedStream, AbortWakesAWaitingReaderAndReturnsOnceItLeft) {
    TFedStream feed(64);
    ASSERT_TRUE(feed.beginReading(nullptr));
    std::atomic<bool> isReadDone{false};
    std::thread reader([&] {
        kavren_byte buf[8];
        const kavren_TStreamInput* in = feed.input(8);
        EXPECT_FALSE(in->read(in, 0, buf, buf + 8));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // abort(true) must wait for this
        isReadDone = true;
        feed.endReading();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feed.abort(true);
    EXPECT_TRUE(isReadDone);
    reader.join();
    EXPECT_FALSE(feed.beginReading(nullptr));
}

namespace {

struct TFedPatchCase {
    TempDir dir;
    Bytes oldData, newData, diff;
    TFedPatchCase() : oldData(randomBytes(400000, 7)) {
        newData = oldData;
        newData.insert(newData.begin() + 123456, oldData.begin() + 1000, oldData.begin() + 90000);
        const Bytes novel = randomBytes(100000, 8);  // a large payload, so that half of it is missed
        newData.insert(newData.begin() + 300000, novel.begin(), novel.end());
        for (size_t i = 0; i < newData.size(); i += 4099) newData[i] ^= 0x5a;
        vorlix::mordu(oldData.data(), oldData.size(), newData.data(), newData.size(), diff, 1, {1, true});
        writeFile(dir.file("old"), std::string(oldData.begin(), oldData.end()));
    }
    // Runs the fed patch with a producer that stops after stopAfter bytes and aborts then.
    std::string patch(const std::string& oldPath, size_t stopAfter = SIZE_MAX) {
        TFedStream feed(4096);
        TProducer producer(feed, diff, stopAfter);
        if (!feed.beginReading(producer.listener())) return "not started";
        std::thread aborter;
        if (stopAfter != SIZE_MAX)
            aborter = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                feed.abort(false);
            });
        const std::string message = thrownMessage([&] {
            vorlix::kavren_single_stream_fed(oldPath.c_str(), feed, dir.file("out").c_str(),
                                             {~(uint64_t)0, ~(uint64_t)0}, nullptr);
        });
        feed.endReading();
        if (aborter.joinable()) aborter.join();
        return message;
    }
};

}  // namespace

TEST(FedPatch, CommitsAVerifiedResultAndNothingOnAnyFailure) {
    TFedPatchCase c;
    EXPECT_EQ(c.patch(c.dir.file("old")), "");
    EXPECT_TRUE(readFile(c.dir.file("out")) == std::string(c.newData.begin(), c.newData.end()));

    // One byte in every 4096 of the old file flipped: the size is right, the content is not.
    Bytes flipped = c.oldData;
    for (size_t i = 0; i < flipped.size(); i += 4096) flipped[i] ^= 0xff;
    writeFile(c.dir.file("flipped"), std::string(flipped.begin(), flipped.end()));
    writeFile(c.dir.file("out"), "previous");
    EXPECT_EQ(c.patch(c.dir.file("flipped")), "the old file is not the one this diff was made from");
    EXPECT_EQ(c.patch(c.dir.file("old"), c.diff.size() / 2), "patch_single_stream() failed!");
    EXPECT_EQ(readFile(c.dir.file("out")), "previous");
    EXPECT_EQ(c.dir.list(), (std::vector<std::string>{"flipped", "old", "out"}));
}
