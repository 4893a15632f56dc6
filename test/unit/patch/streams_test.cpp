// Memory and vector streams, sub-range views, the cached reader and the output cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mem_buf.h"
#include "patch/streams.h"

namespace {

std::vector<kavren_byte> iota(size_t size) {
    std::vector<kavren_byte> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = (kavren_byte)(i * 7 + 3);
    return v;
}

// An input over a vector that logs every read and can refuse reads from a position on.
struct RecordingInput {
    kavren_TStreamInput base;
    std::vector<kavren_byte> data;
    std::vector<std::pair<kavren_StreamPos_t, size_t>> reads;
    kavren_StreamPos_t failFromPos = kavren_kNullStreamPos;

    explicit RecordingInput(std::vector<kavren_byte> bytes) : data(std::move(bytes)) {
        base.streamHandle = this;
        base.streamSize = data.size();
        base.read = _read;
    }
    static kavren_BOOL _read(const kavren_TStreamInput* s, kavren_StreamPos_t pos, kavren_byte* out,
                             kavren_byte* out_end) {
        RecordingInput* self = (RecordingInput*)s->streamHandle;
        const size_t n = (size_t)(out_end - out);
        self->reads.push_back({pos, n});
        if (pos + n > self->failFromPos || pos + n > self->data.size()) return kavren_FALSE;
        memcpy(out, self->data.data() + pos, n);
        return kavren_TRUE;
    }
};

// An output that logs every write and appends it to a vector.
struct RecordingOutput {
    kavren_TStreamOutput base;
    std::vector<kavren_byte> data;
    std::vector<std::pair<kavren_StreamPos_t, size_t>> writes;

    RecordingOutput() {
        base.streamHandle = this;
        base.streamSize = kavren_kNullStreamPos;
        base.read_writed = nullptr;
        base.write = _write;
    }
    static kavren_BOOL _write(const kavren_TStreamOutput* s, kavren_StreamPos_t pos, const kavren_byte* d,
                              const kavren_byte* d_end) {
        RecordingOutput* self = (RecordingOutput*)s->streamHandle;
        self->writes.push_back({pos, (size_t)(d_end - d)});
        if (pos != self->data.size()) return kavren_FALSE;
        self->data.insert(self->data.end(), d, d_end);
        return kavren_TRUE;
    }
};

struct RangeCase {
    kavren_StreamPos_t pos;
    size_t length;
    bool ok;
};
// Against a 16-byte stream.
const RangeCase kRangeCases[] = {
    {0, 16, true},  {16, 0, true},  {17, 0, false}, {15, 1, true},
    {15, 2, false}, {14, 3, false}, {0, 17, false}, {kavren_kNullStreamPos, 1, false},
};

TEST(MemStreams, ReadAndWriteBoundsCopyNothingOnFailure) {
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " length " << c.length);
        std::vector<kavren_byte> mem = iota(16);
        kavren_TStreamInput in;
        mem_as_hStreamInput(&in, mem.data(), mem.data() + mem.size());
        EXPECT_EQ(in.streamSize, 16u);
        std::vector<kavren_byte> out(c.length + 1, 0xEE);
        EXPECT_EQ(in.read(&in, c.pos, out.data(), out.data() + c.length), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(0, memcmp(out.data(), mem.data() + c.pos, c.length));
        } else {
            EXPECT_EQ(out, std::vector<kavren_byte>(c.length + 1, 0xEE));
        }

        kavren_TStreamOutput outStream;
        mem_as_hStreamOutput(&outStream, mem.data(), mem.data() + mem.size());
        const std::vector<kavren_byte> data(c.length, 0x55);
        const std::vector<kavren_byte> before = mem;
        EXPECT_EQ(outStream.write(&outStream, c.pos, data.data(), data.data() + data.size()), c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(mem, before);
        }
    }
}

TEST(MemStreams, OutputTakesWritesInAnyOrderAndReadsAllMemory) {
    std::vector<kavren_byte> mem(8, 0);
    kavren_TStreamOutput out;
    mem_as_hStreamOutput(&out, mem.data(), mem.data() + mem.size());
    const kavren_byte a[] = {1, 2}, b[] = {9};
    ASSERT_TRUE(out.write(&out, 6, a, a + 2));
    ASSERT_TRUE(out.write(&out, 1, b, b + 1));
    kavren_byte back[8];
    ASSERT_TRUE(out.read_writed(&out, 0, back, back + 8));  // unwritten bytes too
    EXPECT_EQ(std::vector<kavren_byte>(back, back + 8), (std::vector<kavren_byte>{0, 9, 0, 0, 0, 0, 1, 2}));
}

TEST(VectorAsStreamOutput, AppendsOverwritesGrowsAndRefusesGaps) {
    std::vector<kavren_byte> v = {1, 2, 3, 4};
    mordu_private::TVectorAsStreamOutput out(v);
    EXPECT_EQ(out.streamSize, kavren_kNullStreamPos);
    const kavren_byte five[] = {10, 11, 12, 13, 14};

    EXPECT_FALSE(out.write(&out, 5, five, five + 1));  // past the end: a gap
    EXPECT_EQ(v.size(), 4u);
    ASSERT_TRUE(out.write(&out, 2, five, five + 5));  // overlaps the end: grows to 7
    EXPECT_EQ(v, (std::vector<kavren_byte>{1, 2, 10, 11, 12, 13, 14}));
    ASSERT_TRUE(out.write(&out, 7, five, five + 2));      // at the length: appends
    ASSERT_TRUE(out.write(&out, 0, five + 4, five + 5));  // inside: overwrites, no growth
    EXPECT_EQ(v, (std::vector<kavren_byte>{14, 2, 10, 11, 12, 13, 14, 10, 11}));

    kavren_byte back[3];
    ASSERT_TRUE(out.read_writed(&out, 6, back, back + 3));
    EXPECT_EQ(std::vector<kavren_byte>(back, back + 3), (std::vector<kavren_byte>{14, 10, 11}));
    EXPECT_FALSE(out.read_writed(&out, 7, back, back + 3));
    EXPECT_FALSE(out.read_writed(&out, kavren_kNullStreamPos, back, back + 1));
    EXPECT_TRUE(out.read_writed(&out, 9, back, back));
}

TEST(StreamClips, MapPositionsAndStayInsideTheView) {
    std::vector<kavren_byte> mem = iota(32);
    kavren_TStreamInput src;
    mem_as_hStreamInput(&src, mem.data(), mem.data() + mem.size());
    TStreamInputClip inClip;
    const kavren_TStreamInput* in = TStreamInputClip_init(&inClip, &src, 10, 20);
    EXPECT_EQ(in->streamSize, 10u);
    kavren_byte b[4];
    ASSERT_TRUE(in->read(in, 6, b, b + 4));
    EXPECT_EQ(0, memcmp(b, mem.data() + 16, 4));
    EXPECT_FALSE(in->read(in, 7, b, b + 4));  // inside the source but past the view

    kavren_TStreamOutput dst;
    mem_as_hStreamOutput(&dst, mem.data(), mem.data() + mem.size());
    TStreamOutputClip outClip;
    const kavren_TStreamOutput* out = TStreamOutputClip_init(&outClip, &dst, 4, 8);
    const kavren_byte w[] = {0xA1, 0xA2};
    ASSERT_TRUE(out->write(out, 2, w, w + 2));
    EXPECT_EQ(mem[6], 0xA1);
    EXPECT_EQ(mem[7], 0xA2);
    EXPECT_FALSE(out->write(out, 3, w, w + 2));
    ASSERT_TRUE(out->read_writed(out, 2, b, b + 2));
    EXPECT_EQ(b[0], 0xA1);
}

// A reader with the header readers' cache over [begin, end) of src.
struct Reader {
    kavren_byte cache[kavren_kStreamCacheSize];
    TStreamCacheClip clip;
    Reader(const kavren_TStreamInput* src, kavren_StreamPos_t begin, kavren_StreamPos_t end) {
        _TStreamCacheClip_init(&clip, src, begin, end, cache, sizeof(cache));
    }
};

TEST(StreamCacheClip, TerminatedStringLimits) {
    struct Case {
        const char* name;
        size_t tagIndex;   // where the end byte is in the source; SIZE_MAX for none
        size_t rangeSize;  // bytes the reader may consume
        bool ok;
    };
    const Case cases[] = {
        {"empty string", 0, 400, true},
        {"263 bytes", 263, 400, true},
        {"no end byte in the first 264", 264, 400, false},
        {"5 bytes left, end byte just past the range", 5, 5, false},
        {"nothing left", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<kavren_byte> data(400, 'x');
        data[c.tagIndex] = '\0';
        RecordingInput src(data);
        Reader r(&src.base, 0, c.rangeSize);
        char out[264];
        ASSERT_EQ(_TStreamCacheClip_readStr_end(&r.clip, '\0', out, 264), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(std::string(out), std::string(c.tagIndex, 'x'));
            EXPECT_EQ(_TStreamCacheClip_readPosOfSrcStream(&r.clip), c.tagIndex + 1);
        } else {
            EXPECT_EQ(_TStreamCacheClip_leaveSize(&r.clip), c.rangeSize);  // nothing consumed
        }
    }
}

TEST(StreamCacheClip, PackedIntegerAtTheRangeEnd) {
    // 16389 packs as 81 80 05. The source always holds all three bytes; the reader's range decides.
    const std::vector<kavren_byte> data = {0x11, 0x22, 0x81, 0x80, 0x05, 0x33};
    RecordingInput src(data);
    kavren_StreamPos_t v = 0;

    Reader whole(&src.base, 2, 5);
    ASSERT_TRUE(_TStreamCacheClip_unpackUInt(&whole.clip, &v));
    EXPECT_EQ(v, 16389u);
    EXPECT_TRUE(_TStreamCacheClip_isFinish(&whole.clip));

    Reader cut(&src.base, 2, 4);  // the continuation runs past the range end
    EXPECT_FALSE(_TStreamCacheClip_unpackUInt(&cut.clip, &v));
    EXPECT_EQ(_TStreamCacheClip_leaveSize(&cut.clip), 2u);

    // With a tag bit (C1: tag 1, continuation, value 1), after a byte taken from the cache:
    // exactly the bytes used are consumed.
    RecordingInput taggedSrc({0x22, 0xC1, 0x80, 0x05, 0x33});
    Reader tagged(&taggedSrc.base, 0, 5);
    const kavren_byte* first = _TStreamCacheClip_accessData(&tagged.clip, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, 0x22);
    ASSERT_TRUE(_TStreamCacheClip_unpackUIntWithTag(&tagged.clip, &v, 1));
    EXPECT_EQ(v, 16389u);
    EXPECT_EQ(_TStreamCacheClip_leaveSize(&tagged.clip), 1u);
}

TEST(StreamCacheClip, BulkReadsBypassTheCacheInsideTheRange) {
    const std::vector<kavren_byte> data = iota(20000);
    RecordingInput src(data);
    Reader r(&src.base, 100, 19000);
    std::vector<kavren_byte> out(7000);

    ASSERT_NE(_TStreamCacheClip_accessData(&r.clip, 10), nullptr);
    // 4086 bytes are cached; the remaining 2914 are at least half the cache and are read directly.
    ASSERT_TRUE(_TStreamCacheClip_readDataTo(&r.clip, out.data(), out.data() + out.size()));
    EXPECT_EQ(0, memcmp(out.data(), data.data() + 110, out.size()));
    const std::vector<std::pair<kavren_StreamPos_t, size_t>> expected = {{100, 4096}, {4196, 2914}};
    EXPECT_EQ(src.reads, expected);

    // A small remainder is refilled through the cache.
    ASSERT_TRUE(_TStreamCacheClip_readDataTo(&r.clip, out.data(), out.data() + 100));
    EXPECT_EQ(0, memcmp(out.data(), data.data() + 7110, 100));
    EXPECT_EQ(src.reads.back(), (std::pair<kavren_StreamPos_t, size_t>{7110, 4096}));

    // A bulk read past the range end fails without touching the source.
    const size_t readsBefore = src.reads.size();
    std::vector<kavren_byte> tooMuch(_TStreamCacheClip_leaveSize(&r.clip) + 1);
    EXPECT_FALSE(_TStreamCacheClip_readDataTo(&r.clip, tooMuch.data(), tooMuch.data() + tooMuch.size()));
    EXPECT_EQ(src.reads.size(), readsBefore);
}

TEST(StreamCacheClip, SourceFailuresFailTheRequest) {
    RecordingInput src(iota(10000));
    src.failFromPos = 5000;
    Reader r(&src.base, 0, 10000);
    std::vector<kavren_byte> out(6000);
    EXPECT_FALSE(_TStreamCacheClip_readDataTo(&r.clip, out.data(), out.data() + out.size()));

    Reader small(&src.base, 4000, 10000);
    EXPECT_EQ(_TStreamCacheClip_accessData(&small.clip, 1), nullptr);
    EXPECT_EQ(_TStreamCacheClip_accessData(&small.clip, kavren_kStreamCacheSize + 1), nullptr);
}

TEST(OutStreamCache, DeliversContiguousWritesAndBypassesWhenEmpty) {
    const std::vector<kavren_byte> data = iota(9106);
    RecordingOutput dst;
    kavren_byte buf[4096];
    TOutStreamCache cache;
    _TOutStreamCache_init(&cache, &dst.base, buf, sizeof(buf));
    ASSERT_TRUE(_TOutStreamCache_write(&cache, data.data(), 10));
    ASSERT_TRUE(_TOutStreamCache_write(&cache, data.data() + 10, 5000));
    ASSERT_TRUE(_TOutStreamCache_write(&cache, data.data() + 5010, 4096));
    ASSERT_TRUE(_TOutStreamCache_write(&cache, nullptr, 0));
    EXPECT_EQ(_TOutStreamCache_writtenSize(&cache), 9106u);
    ASSERT_TRUE(_TOutStreamCache_flush(&cache));
    EXPECT_EQ(cache.writeToPos, 9106u);
    EXPECT_EQ(dst.data, data);  // RecordingOutput refuses anything but contiguous writes
    const std::vector<std::pair<kavren_StreamPos_t, size_t>> expected = {{0, 4096}, {4096, 4096}, {8192, 914}};
    EXPECT_EQ(dst.writes, expected);

    ASSERT_TRUE(_TOutStreamCache_flush(&cache));                     // empty: no write
    ASSERT_TRUE(_TOutStreamCache_write(&cache, data.data(), 8192));  // empty cache, large write: direct
    EXPECT_EQ(dst.writes.back(), (std::pair<kavren_StreamPos_t, size_t>{9106, 8192}));
    EXPECT_EQ(dst.writes.size(), 4u);
}

TEST(OutStreamCache, CopyFromClipMovesARangeThroughBothCaches) {
    const std::vector<kavren_byte> data = iota(12000);
    RecordingInput src(data);
    Reader r(&src.base, 1000, 12000);
    RecordingOutput dst;
    kavren_byte buf[1000];
    TOutStreamCache cache;
    _TOutStreamCache_init(&cache, &dst.base, buf, sizeof(buf));
    ASSERT_TRUE(_TOutStreamCache_copyFromClip(&cache, &r.clip, 10000));
    ASSERT_TRUE(_TOutStreamCache_flush(&cache));
    EXPECT_EQ(dst.data, std::vector<kavren_byte>(data.begin() + 1000, data.begin() + 11000));
    EXPECT_FALSE(_TOutStreamCache_copyFromClip(&cache, &r.clip, 1001));  // only 1000 left
}

}  // namespace
