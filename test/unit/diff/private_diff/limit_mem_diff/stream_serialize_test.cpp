// The diff writers: the exact bytes of small diffs, step cutting and cover splitting of the single
// compressed diff, compression with fallback to plain, and every failure path.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "compress_plugin_demo.h"
#include "decompress_plugin_demo.h"
#include "diff/private_diff/limit_mem_diff/stream_serialize.h"
#include "diff_test_readers.h"
#include "patch/streams.h"
#include "thrown_message.h"

using namespace diff_test;
using mordu_private::inputCovers;
using mordu_private::serialize_compressed_diff;
using mordu_private::serialize_single_compressed_diff;
using mordu_private::TDiffStream;
using mordu_private::TPlaceholder;
using mordu_private::TStepStream;
using mordu_private::TVectorAsStreamOutput;
using Covers = std::vector<kavren_TCover>;

namespace {

// Default step memory of writeSingle. New data smaller than this lowers the step limit to its own
// size, but not below 4096, so most tests that rely on the default are bounded by their data.
const size_t kStepMem = 262144;

// Copies up to the terminating zero and leaves it out, so bytes containing 0x00 have to be written
// as lists instead.
Bytes str(const char* s) { return Bytes(s, s + strlen(s)); }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds pointers into the caller's vector and no copy, so the vector must outlive the stream and
// not be resized meanwhile.
struct MemIn : kavren_TStreamInput {
    explicit MemIn(const Bytes& bytes) { mem_as_hStreamInput(this, bytes.data(), bytes.data() + bytes.size()); }
};

// A stream of the given size whose reads all fail.
struct FailingIn : kavren_TStreamInput {
    // The size is believable, so code that looks only at sizes works as usual and the error
    // appears at the first actual read. This separates writers that read data from those that
    // don't.
    explicit FailingIn(kavren_StreamPos_t size) {
        streamHandle = this;
        streamSize = size;
        read = [](const kavren_TStreamInput*, kavren_StreamPos_t, kavren_byte*, kavren_byte*) { return kavren_FALSE; };
    }
};

// Refuses the very first write. read_writed is null, so this output also offers no way to read
// back what was written.
struct FailingOut : kavren_TStreamOutput {
    FailingOut() {
        streamHandle = this;
        streamSize = kavren_kNullStreamPos;
        read_writed = nullptr;
        write = [](const kavren_TStreamOutput*, kavren_StreamPos_t, const kavren_byte*, const kavren_byte*) {
            return kavren_FALSE;
        };
    }
};

// Test plugins: each reads its whole input (kept in `input`) and then plays one part.
struct FakePlugin : mordu_TCompress {
    // kCopy returns as many bytes as it got, kHalf the first half, kFail reports failure.
    // kWriteAtGap starts writing at position 5 with nothing before it, and kClaimsMore writes 10
    // bytes but reports 150.
    enum Mode { kCopy, kFixed150, kHalf, kFail, kWriteAtGap, kClaimsMore } mode;
    // Mutable because compress receives the plugin as const. Each call replaces the contents, so
    // after several sections only the last one's input is left.
    mutable Bytes input;

    // The bound leaves room for each mode's output, also where kFixed150 writes more than it read:
    // empty input gives 256, and 200 bytes give 200 + 25 + 256 = 481.
    explicit FakePlugin(Mode m) : mode(m) {
        typeName = [] { return "fake"; };
        maxCompressedSize = [](kavren_StreamPos_t n) { return n + n / 8 + 256; };
        setThreadCount = [](mordu_TCompress*, int n) { return n; };
        compress = _compress;
    }

    static kavren_StreamPos_t _compress(const mordu_TCompress* plugin, const kavren_TStreamOutput* out,
                                        const kavren_TStreamInput* in) {
        const FakePlugin* self = (const FakePlugin*)plugin;
        self->input.assign((size_t)in->streamSize, 0);
        // Reads strictly forwards in pieces of at most 1000 bytes. The body of a single compressed
        // diff is a TStepStream, which can be read only in order or again from position 0.
        for (kavren_StreamPos_t pos = 0; pos < in->streamSize; pos += 1000) {
            const size_t n = (size_t)std::min<kavren_StreamPos_t>(1000, in->streamSize - pos);
            if (!in->read(in, pos, self->input.data() + pos, self->input.data() + pos + n)) return 0;
        }
        // The writer's refusal is passed on by returning 0 from _compress, which callers take as
        // failed compression.
        auto put = [&](kavren_StreamPos_t pos, const Bytes& b) {
            return out->write(out, pos, b.data(), b.data() + b.size()) != kavren_FALSE;
        };
        switch (self->mode) {
            case kCopy:
                for (size_t pos = 0; pos < self->input.size(); pos += 64) {
                    const size_t n = std::min<size_t>(64, self->input.size() - pos);
                    if (!put(pos, Bytes(self->input.begin() + pos, self->input.begin() + pos + n))) return 0;
                }
                return self->input.size();
            case kFixed150:  // a header filled in afterwards, as real coders do
                if (!put(0, Bytes(2, 0)) || !put(2, Bytes(148, 0x5A)) || !put(0, Bytes{0xAB, 0xCD})) return 0;
                return 150;
            case kHalf: {
                // Rounds up, so 200 bytes become 100 and 6 become 3, but 1 byte stays 1 and is no
                // gain. Empty input returns 0, which looks the same as a failure.
                const Bytes half(self->input.begin(), self->input.begin() + (self->input.size() + 1) / 2);
                return put(0, half) ? half.size() : 0;
            }
            case kFail:
                return 0;
            case kWriteAtGap:
                return put(5, Bytes{1}) ? 1 : 0;
            case kClaimsMore:
                // 150 would pass as a gain over a 200-byte input. Only comparing the reported size
                // with the bytes actually written shows that the result is unusable.
                return put(0, Bytes(10, 0x5A)) ? 150 : 0;
        }
        return 0;
    }
};

// Runs the writer over in-memory streams and returns the whole diff, header included. isInexact
// tells the writer that bytes under a cover may differ, so with false the covers passed in must be
// exact matches.
Bytes writeSingle(const Bytes& oldData, const Bytes& newData, const Covers& covers,
                  const mordu_TCompress* plugin = nullptr, size_t stepMem = kStepMem, bool isInexact = true) {
    MemIn oldIn(oldData), newIn(newData);
    Bytes diff;
    TVectorAsStreamOutput out(diff);
    serialize_single_compressed_diff(&newIn, &oldIn, inputCovers(covers), &out, plugin, stepMem, isInexact);
    return diff;
}

Bytes writeCompressed(const Bytes& oldData, const Bytes& newData, const Covers& covers,
                      const mordu_TCompress* plugin = nullptr, bool isInexact = true) {
    MemIn oldIn(oldData), newIn(newData);
    Bytes diff;
    TVectorAsStreamOutput out(diff);
    serialize_compressed_diff(&newIn, &oldIn, inputCovers(covers), &out, plugin, isInexact);
    return diff;
}

// Reads a plain single compressed diff back, checks its step limits, and rebuilds the new data.
struct DecodedSingle {
    SingleHeader header;
    std::vector<Step> steps;
    Bytes newData;
};
// Works on plain bodies only: the first expectation fails for a compressed one, whose bytes can't
// be split into steps here. Failures are recorded without stopping, so callers still compare
// newData.
DecodedSingle decodeSingle(const Bytes& oldData, const Bytes& diff) {
    DecodedSingle d;
    d.header = readSingleHeader(diff);
    EXPECT_EQ(d.header.compressedSize, 0u);
    EXPECT_EQ(d.header.uncompressedSize, diff.size() - d.header.diffDataPos);
    d.steps = readSteps(Bytes(diff.begin() + d.header.diffDataPos, diff.end()), d.header.coverCount);
    size_t largestStep = 0;
    for (const Step& s : d.steps) largestStep = std::max(largestStep, s.coverCode.size() + s.rle0.size());
    // Step memory counts a step's cover codes and run-length code, not its new bytes. The header
    // must hold exactly the largest such sum, since a patcher sizes its buffer from it; a mere
    // upper bound would fail here.
    EXPECT_EQ(d.header.stepMemSize, largestStep);
    d.newData = applySteps(oldData, d.steps);
    return d;
}

// Joins the covers of the steps in order, which lets a test follow a split cover across step
// borders.
std::vector<kavren_TCover> allCovers(const std::vector<Step>& steps) {
    std::vector<kavren_TCover> covers;
    for (const Step& s : steps) covers.insert(covers.end(), s.covers.begin(), s.covers.end());
    return covers;
}

// Random-looking bytes, and a copy whose bytes all differ from it (no zero differences).
Bytes noise(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = (kavren_byte)(seed >> 16);
    }
    return b;
}
Bytes allDifferent(const Bytes& b) {
    Bytes d(b);
    // The amount added runs from 1 to 200 and is never 0 modulo 256, so no byte stays equal even
    // when the sum wraps. Index 199 adds 200 and index 200 adds 1 again.
    for (size_t i = 0; i < d.size(); ++i) d[i] = (kavren_byte)(d[i] + 1 + i % 200);
    return d;
}

// ---- single compressed diff ----

TEST(SingleCompressedDiff, SmallDiffsHaveTheirExactBytes) {
    struct Case {
        const char* name;
        Bytes oldData, newData;
        Covers covers;
        Bytes afterMagic;  // the bytes after "MORDUSF20&"
    };
    // In the first case, after the leading 0x00, come new size 10, old size 8, 2 covers, step
    // memory 7, body size 11 and compressed size 0. The body has 6 bytes of cover codes and 1 of
    // run-length code, making the 7. The covers are (0, 0, 4) and (0, 2, 4), relative to the
    // previous cover's ends, then 0x08 for eight equal bytes and "xy": 2 + 6 + 1 + 2 = 11.
    const Case cases[] = {
        {"covers reaching the end need no closing cover",
         str("ABCDEFGH"),
         str("ABCDxyEFGH"),
         {{0, 0, 4}, {4, 6, 4}},
         cat({0x00, 0x0A, 0x08, 0x02, 0x07, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x00, 0x04, 0x00, 0x02, 0x04, 0x08},
             str("xy"))},
        {"a closing cover carries the tail",
         str("ABCDEFGH"),
         str("ABCDxyEFGH"),
         {{0, 0, 4}},
         cat({0x00, 0x0A, 0x08, 0x02, 0x07, 0x0F, 0x00, 0x06, 0x01, 0x00, 0x00, 0x04, 0x00, 0x06, 0x00, 0x04},
             str("xyEFGH"))},
        {"empty data get the cover (0, 0, 0)",
         {},
         {},
         {},
         {0x00, 0x00, 0x00, 0x01, 0x04, 0x06, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These covers are exact matches, so comparing the data or trusting the covers must lead
        // to the same bytes.
        for (bool isInexact : {true, false}) {
            const Bytes diff = writeSingle(c.oldData, c.newData, c.covers, nullptr, kStepMem, isInexact);
            EXPECT_EQ(diff, cat(str("MORDUSF20&"), c.afterMagic));
            EXPECT_EQ(decodeSingle(c.oldData, diff).newData, c.newData);
        }
    }
    // Ten magic bytes and seven header bytes of one byte each put the body at 17.
    EXPECT_EQ(readSingleHeader(writeSingle(str("ABCDEFGH"), str("ABCDxyEFGH"), {{0, 0, 4}, {4, 6, 4}})).diffDataPos,
              17u);
}

TEST(SingleCompressedDiff, ManyInexactCoversRebuildTheNewData) {
    // covers going back and forth in the old data, gaps, differing bytes, several steps
    const Bytes oldData = noise(30000, 1);
    Bytes newData = noise(40000, 2);
    Covers covers;
    // Covers start 1300 apart in the new data and are at most 1103 long, so they never overlap and
    // at least 204 new bytes separate them. Old positions stay below 25000 + 1103, inside the
    // 30000 bytes.
    for (kavren_StreamPos_t i = 0; i < 30; ++i) {
        const kavren_TCover cover{(i * 7919) % 25000, i * 1300 + 50, 900 + i * 7};
        covers.push_back(cover);
        // Each eleventh byte gets its own offset k added, modulo 256. The first byte adds 0 and
        // stays equal, so the differences begin at k = 11.
        for (kavren_StreamPos_t k = 0; k < cover.length; ++k)
            newData[cover.newPos + k] = (kavren_byte)(oldData[cover.oldPos + k] + (k % 11 == 0 ? k : 0));
    }
    const DecodedSingle d = decodeSingle(oldData, writeSingle(oldData, newData, covers, nullptr, 4096));
    EXPECT_EQ(d.newData, newData);
    EXPECT_GT(d.steps.size(), 2u);
    EXPECT_LE(d.header.stepMemSize, 4096u);
}

TEST(SingleCompressedDiff, StepLimitIsTheNewDataSizeButAtLeast4096) {
    // one cover over all of the new data whose code is a little longer than the data itself
    struct Case {
        size_t newSize;
        bool isSplit;
    };
    // For 1000 bytes the limit is raised to 4096 and the slightly longer code still fits in one
    // cover. For 10000 bytes the limit is 10000, which the code just exceeds, so the cover has to
    // be split.
    for (const Case& c : {Case{1000, false}, Case{10000, true}}) {
        const Bytes oldData = noise(c.newSize, 3);
        const Bytes newData = allDifferent(oldData);
        const DecodedSingle d = decodeSingle(oldData, writeSingle(oldData, newData, {{0, 0, c.newSize}}));
        EXPECT_EQ(d.newData, newData);
        EXPECT_EQ(d.header.coverCount > 1, c.isSplit) << c.newSize;
        EXPECT_LE(d.header.stepMemSize, std::max<size_t>(c.newSize, 4096));
        // An unsplit cover needs more step memory than its data, as no byte is equal. After a
        // split, one part still has to fill over half the limit: three quarters of 10000 is 7500,
        // above 5000.
        EXPECT_GT(d.header.stepMemSize, c.isSplit ? c.newSize / 2 : c.newSize);
    }
}

TEST(SingleCompressedDiff, LongCoverIsSplitIntoAdjacentParts) {
    const Bytes oldData = noise(20000, 4);
    Bytes newData = allDifferent(oldData);
    // Dropping ten bytes pairs new byte j with old byte j + 10, which is why the cover's oldPos is
    // 10. The extra '!' lies behind the cover and forces a closing cover.
    newData.erase(newData.begin(), newData.begin() + 10);  // cover (10, 0, 19990) reaches the end of neither
    newData.push_back('!');
    // No byte under it is equal, so the code is at least as long as the part. The lengths tried
    // first are 19990, 14992, 11244, 8433, 6324, 4743 and 3557, and the last is the first below
    // 4096.
    const kavren_TCover cover{10, 0, 19990};
    const DecodedSingle d = decodeSingle(oldData, writeSingle(oldData, newData, {cover}, nullptr, 4096));
    EXPECT_EQ(d.newData, newData);

    const Covers parts = allCovers(d.steps);
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(d.header.coverCount, parts.size());  // 1 cover + one per split + the closing cover
    // the first part is the longest of 19990 * (3/4)^k (rounded down each time) that fits 4096
    EXPECT_EQ(parts[0].length, 3557u);
    kavren_StreamPos_t length = 0;
    // Leaves out the last entry, the closing cover. The others must follow each other without gap
    // or overlap in both old and new data and add up to the original cover.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        EXPECT_EQ(parts[i].oldPos, cover.oldPos + length);
        EXPECT_EQ(parts[i].newPos, cover.newPos + length);
        length += parts[i].length;
    }
    EXPECT_EQ(length, cover.length);
    // The closing cover copies nothing; it sits at the end of the new data so that the '!' before
    // it is carried as new bytes.
    EXPECT_EQ(parts.back().length, 0u);
    EXPECT_EQ(parts.back().newPos, newData.size());
    EXPECT_LE(d.header.stepMemSize, 4096u);
}

TEST(SingleCompressedDiff, CoverThatDoesNotFitAHalfFullStepOpensTheNextOne) {
    const Bytes oldData = noise(9000, 5);
    Bytes newData = noise(6000, 6);
    // The first cover's 3000 differing bytes fill more than half of a 4096-byte step, and 2000
    // more would exceed it. The second cover is then moved whole to the next step rather than
    // split to fill this one.
    const kavren_TCover first{5000, 0, 3000}, second{100, 3010, 2000};
    for (const kavren_TCover& c : {first, second})
        for (kavren_StreamPos_t k = 0; k < c.length; ++k)
            newData[c.newPos + k] = (kavren_byte)(oldData[c.oldPos + k] + 1 + k % 200);
    const DecodedSingle d = decodeSingle(oldData, writeSingle(oldData, newData, {first, second}, nullptr, 4096));
    EXPECT_EQ(d.newData, newData);
    ASSERT_GE(d.steps.size(), 2u);
    ASSERT_EQ(d.steps[0].covers.size(), 1u);
    EXPECT_EQ(d.steps[0].covers[0].length, first.length);
    // relative to the first cover's ends (8000, 3000): 7900 backwards, 10 forwards, 2000 long
    const Bytes code = d.steps[1].coverCode;
    EXPECT_EQ(Bytes(code.begin(), code.begin() + 5), (Bytes{0xFD, 0x5C, 0x0A, 0x8F, 0x50}));
    // The gap is new 3000 to 3010 and the tail new 5010 to 6000. Both belong to this step, since
    // the closing cover still fits into it.
    EXPECT_EQ(d.steps[1].newBytes.size(), 10 + 990u);  // the gap before it, and the tail of the closing cover
}

TEST(SingleCompressedDiff, RandomCoverListsRebuildTheNewDataWithinTheStepLimit) {
    unsigned seed = 99;
    // Gives a value from 0 to n - 1, so n must not be 0. The sequence is the same on each run, and
    // the round number in the trace is enough to find a failing list again.
    auto next = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const Bytes oldData = noise(1 + next(30000), round);
        // The new data may be empty, and then the loop below adds no covers. The old data has at
        // least one byte, so a cover of length 1 or more can be placed.
        Bytes newData = noise(next(40000), round + 1000);
        const bool isInexact = next(4) != 0;
        Covers covers;
        // The loop step adds the gap on top of the cover's length. A gap of 0 is possible and
        // gives two covers that touch in the new data.
        for (kavren_StreamPos_t pos = next(50); pos < newData.size(); pos += next(3000)) {
            const kavren_StreamPos_t length = std::min<kavren_StreamPos_t>(
                {1 + next(round % 3 == 0 ? 20000 : 1500), newData.size() - pos, oldData.size()});
            // The range is one more than the number of spare old bytes, so a cover as long as the
            // old data still has the single choice 0.
            const kavren_TCover cover{next((unsigned)(oldData.size() - length + 1)), pos, length};
            const unsigned density = next(4);  // none, sparse, dense or all bytes differ
            for (kavren_StreamPos_t k = 0; k < length; ++k) {
                const bool isDiffer = density == 3 || (density > 0 && next(density == 1 ? 50 : 3) == 0);
                // Adds 1 to 255, which can't wrap back to the same byte. In exact rounds the value
                // is drawn but not used, which leaves the copied bytes equal as isInexact = false
                // requires.
                const kavren_byte d = isDiffer ? (kavren_byte)(1 + next(255)) : 0;
                newData[pos + k] = (kavren_byte)(oldData[cover.oldPos + k] + (isInexact ? d : 0));
            }
            covers.push_back(cover);
            pos += length;
        }
        const size_t stepMem = 4096 + next(3) * 8000;
        const DecodedSingle d =
            decodeSingle(oldData, writeSingle(oldData, newData, covers, nullptr, stepMem, isInexact));
        EXPECT_EQ(d.newData, newData);
        // The limit is the smaller of new data size and step memory, raised to 4096 where that is
        // lower. With 2000 new bytes and 12096 requested it is 4096; with 15000 it is 12096.
        EXPECT_LE(d.header.stepMemSize, std::max<size_t>(std::min<size_t>(newData.size(), stepMem), 4096));
    }
}

// A terabyte of exact covers: no data is read and nothing is held but one step.
TEST(SingleCompressedDiff, ExactCoversReadNoData) {
    // The cast comes before the shift, as 1 << 40 would overflow a 32-bit int.
    const kavren_StreamPos_t size = (kavren_StreamPos_t)1 << 40;
    // Both inputs fail on any read, so finishing without an exception is itself the proof that the
    // writer took the covers as exact and read no data.
    FailingIn newData(size), oldData(size);
    const Covers covers = {{0, 0, size}};
    Bytes diff;
    TVectorAsStreamOutput out(diff);
    serialize_single_compressed_diff(&newData, &oldData, inputCovers(covers), &out, nullptr, kStepMem, false);
    const SingleHeader h = readSingleHeader(diff);
    EXPECT_EQ(h.newDataSize, size);
    EXPECT_EQ(h.coverCount, 1u);
    const std::vector<Step> steps = readSteps(Bytes(diff.begin() + h.diffDataPos, diff.end()), 1);
    ASSERT_EQ(steps.size(), 1u);
    kavren_StreamPos_t zeros = 0;
    // Zero runs add their length, while a literal byte adds 1000 instead of 1. Literals standing
    // in for zeros would therefore throw the total off rather than go unnoticed.
    decodeRle0(
        steps[0].rle0, [&](kavren_StreamPos_t n) { zeros += n; },
        [&](const Bytes& literal) { zeros += 1000 * literal.size(); });
    EXPECT_EQ(zeros, size);
}

TEST(SingleCompressedDiff, BodyIsStoredUnlessCompressionMakesItSmaller) {
    // no covers and 193 new bytes make a body of 200 bytes (compressed-size field reserved as 81 48)
    const Bytes newData = noise(193, 7);
    // The body is two size bytes, a closing cover (0, 193, 0) of four bytes because 193 needs two,
    // one byte of run-length code and the 193 new bytes: 2 + 4 + 1 + 193 = 200.
    const Bytes plain = writeSingle({}, newData, {});
    const SingleHeader plainHeader = readSingleHeader(plain);
    ASSERT_EQ(plainHeader.uncompressedSize, 200u);
    const Bytes body(plain.begin() + plainHeader.diffDataPos, plain.end());

    struct Case {
        FakePlugin::Mode mode;
        Bytes field;
        Bytes payload;
    };
    // The compressed size is filled into the two bytes reserved for it, so small values are
    // padded: 0 becomes 80 00, 100 becomes 80 64, and 150 = 128 + 22 becomes 81 16. Zero means
    // that the body is stored plain.
    const Case cases[] = {
        {FakePlugin::kCopy, {0x80, 0x00}, body},  // not smaller
        {FakePlugin::kFail, {0x80, 0x00}, body},
        {FakePlugin::kClaimsMore, {0x80, 0x00}, body},
        {FakePlugin::kHalf, {0x80, 0x64}, Bytes(body.begin(), body.begin() + 100)},
        {FakePlugin::kFixed150, {0x81, 0x16}, cat({0xAB, 0xCD}, Bytes(148, 0x5A))},
    };
    for (const Case& c : cases) {
        FakePlugin plugin(c.mode);
        const Bytes diff = writeSingle({}, newData, {}, &plugin);
        const SingleHeader h = readSingleHeader(diff);
        EXPECT_EQ(h.compressType, "fake");
        EXPECT_EQ(h.compressedSizeField, c.field) << c.mode;
        EXPECT_EQ(Bytes(diff.begin() + h.diffDataPos, diff.end()), c.payload) << c.mode;
        // When the result is rejected, the body has to be produced a second time for storing.
        // Comparing the plugin's input with the plain body shows that both passes give the same
        // bytes.
        EXPECT_EQ(plugin.input, body) << "the plugin reads the same body that is stored";
    }
}

TEST(StepStream, IsReadInOrderOrFromTheStart) {
    const Bytes oldData = noise(9000, 8), newData = noise(9000, 9);
    MemIn oldIn(oldData), newIn(newData);
    const Covers covers = {{0, 100, 3000}, {5000, 4000, 4000}};
    TStepStream stream(&newIn, &oldIn, inputCovers(covers), 4096, true);
    // The size is known as soon as the stream is constructed, before any read, because the diff's
    // header needs it ahead of the body.
    Bytes body((size_t)stream.streamSize);
    EXPECT_EQ(thrownMessage([&] { stream.readDirect(5, body.data(), body.data() + 1); }),
              "check readFromPos==0 error!");
    // through the record the error is kept and the read fails
    EXPECT_FALSE(stream.read(&stream, 5, body.data(), body.data() + 1));
    // read is called through a function pointer and reports errors by its return value, so the
    // exception is kept in the stream and thrown here with its original message.
    EXPECT_EQ(thrownMessage([&] { stream.rethrowReadError(); }), "check readFromPos==0 error!");

    // The second read continues exactly where the first one ended, which may be in the middle of a
    // step.
    ASSERT_TRUE(stream.read(&stream, 0, body.data(), body.data() + 1000));
    ASSERT_TRUE(stream.read(&stream, 1000, body.data() + 1000, body.data() + body.size()));
    EXPECT_FALSE(stream.read(&stream, 0, body.data(), body.data() + body.size() + 1)) << "past the end";
    Bytes again(body.size());
    // Going back to position 0 restarts the steps, also after the refused read above. Storing the
    // body after a failed compression depends on this.
    ASSERT_TRUE(stream.read(&stream, 0, again.data(), again.data() + again.size()));
    EXPECT_EQ(again, body);
    const std::vector<Step> steps = readSteps(body, stream.getCoverCount());
    EXPECT_EQ(applySteps(oldData, steps), newData);
}

// ---- compressed diff ----

TEST(CompressedDiff, SmallDiffsHaveTheirExactBytes) {
    struct Case {
        Covers covers;
        Bytes afterMagic;  // the bytes after "MORDU13&"
    };
    // After new size, old size and cover count come four pairs of plain and stored size: 6 and 0,
    // 1 and 0, 0 and 0, 2 and 0 in the first case. A stored size of 0 marks a plain section. The
    // run-length byte is 0x09 in both cases, as this format's run spans all ten new bytes, covered
    // or not. Without covers the count stays 0; no closing cover is added.
    const Case cases[] = {
        {{{0, 0, 4}, {4, 6, 4}},
         cat({0x00, 0x0A, 0x08, 0x02, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02,
              0x04, 0x09},
             str("xy"))},
        {{}, cat({0x00, 0x0A, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x09}, str("ABCDxyEFGH"))},
    };
    for (const Case& c : cases) {
        for (bool isInexact : {true, false}) {
            const Bytes diff = writeCompressed(str("ABCDEFGH"), str("ABCDxyEFGH"), c.covers, nullptr, isInexact);
            EXPECT_EQ(diff, cat(str("MORDU13&"), c.afterMagic));
        }
    }
}

TEST(CompressedDiff, InexactCoversRebuildTheNewData) {
    const Bytes oldData = noise(50000, 10);
    Bytes newData = noise(60000, 11);
    Covers covers;
    // Covers start 1400 apart and are at most 1039 long, so they stay disjoint, and the last ends
    // at 55669, before the tail cover's start at 59300.
    for (kavren_StreamPos_t i = 0; i < 40; ++i) {
        const kavren_TCover cover{(i * 7919) % 40000, i * 1400 + 30, 1000 + i};
        covers.push_back(cover);
        // Adds 0xFF, which is minus one modulo 256, to each ninth byte and 1 to the remaining
        // multiples of 13. Wrapping differences in both directions are tested along with runs of
        // equal bytes.
        for (kavren_StreamPos_t k = 0; k < cover.length; ++k)
            newData[cover.newPos + k] = (kavren_byte)(oldData[cover.oldPos + k] + (k % 9 == 0 ? 0xFF : k % 13 == 0));
    }
    // The bytes under this cover were not copied from the old data but left as noise, so it also
    // tests a cover whose two sides have almost nothing in common.
    covers.push_back({0, 60000 - 700, 700});  // fully covered tail
    const CompressedDiff d = readCompressedDiff(writeCompressed(oldData, newData, covers));
    EXPECT_EQ(d.coverCount, covers.size());
    EXPECT_EQ(applyCompressedDiff(oldData, d), newData);
}

TEST(CompressedDiff, EachSectionIsCompressedOnlyWhenItShrinks) {
    // sections of 6, 1, 0 and 2 bytes; the plugin halves whatever it gets
    FakePlugin plugin(FakePlugin::kHalf);
    const CompressedDiff d =
        readCompressedDiff(writeCompressed(str("ABCDEFGH"), str("ABCDxyEFGH"), {{0, 0, 4}, {4, 6, 4}}, &plugin));
    EXPECT_EQ(d.compressType, "fake");
    // Half of 1 rounded up is 1, so that section doesn't shrink and is stored plain, and for the
    // empty one the plugin returns 0. Both get stored size 0.
    const kavren_StreamPos_t plain[4] = {6, 1, 0, 2}, stored[4] = {3, 0, 0, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d.plainSize[i], plain[i]) << i;
        EXPECT_EQ(d.storedSize[i], stored[i]) << i;
        EXPECT_EQ(d.storedSizeField[i].size(), 1u);
    }
    // Shrunk sections hold the plugin's output, here the first half of the plain bytes. Section 1
    // keeps its plain byte, which shows that the choice is made for each section on its own.
    EXPECT_EQ(d.section[0], (Bytes{0x00, 0x00, 0x04}));
    EXPECT_EQ(d.section[1], Bytes{0x09});
    EXPECT_EQ(d.section[3], str("x"));
}

// ---- with the LZMA2 plugin ----

Bytes lzma2Decompress(const Bytes& code, kavren_StreamPos_t plainSize) {
    TLzma2DecompressPlugin lzma2;
    lzma2DecompressPlugin_init(&lzma2);
    kavren_TDecompress& plugin = lzma2.base;
    MemIn in(code);
    Bytes plain((size_t)plainSize);
    // The handle is null when the decoder can't be opened, and decoding must stop there. A handle
    // that was opened has to be closed again, whether or not the decoding succeeded.
    kavren_decompressHandle handle = plugin.open(&plugin, plainSize, &in, 0, code.size());
    EXPECT_TRUE(handle != nullptr);
    if (!handle) return Bytes();
    EXPECT_TRUE(plugin.decompress_part(handle, plain.data(), plain.data() + plain.size()));
    plugin.close(&plugin, handle);
    return plain;
}

// Owns the plugin's storage, so it must outlive each use of the pointer that get() returns. Each
// call to get() initialises the plugin anew.
struct Lzma2 {
    Lzma2CompressPlugin plugin;
    const mordu_TCompress* get() { return Lzma2CompressPlugin_init(&plugin, kLzma2CompressLevel, kLzma2DictSize, 1); }
};

// Text-like data: the old one edited into the new one, with inserted lines if isInsertLines.
void editedText(Bytes& oldData, Bytes& newData, Covers& covers, bool isInsertLines = true) {
    for (int i = 0; i < 2000; ++i) {
        const std::string line = "line " + std::to_string(i * 7 % 1000) + " of the old text\n";
        oldData.insert(oldData.end(), line.begin(), line.end());
    }
    // Copies 900 of each 1000 old bytes. The cover is recorded after the inserted line and before
    // the copy, when newData.size() is its start.
    for (size_t pos = 0; pos + 900 <= oldData.size(); pos += 1000) {
        const std::string inserted = isInsertLines ? "inserted " + std::to_string(pos) + "\n" : "";
        newData.insert(newData.end(), inserted.begin(), inserted.end());
        covers.push_back({pos, newData.size(), 900});
        newData.insert(newData.end(), oldData.begin() + pos, oldData.begin() + pos + 900);
        // The changed byte is number 450 of the 900, well inside the cover. XOR with 0x20 always
        // alters it, so the covers are inexact and need isInexact = true.
        newData[newData.size() - 450] ^= 0x20;  // a difference under the cover
    }
}

TEST(DiffWritersWithLzma2, CompressedBodyDecodesAndIncompressibleOneIsStored) {
    Bytes oldData, newData;
    Covers covers;
    editedText(oldData, newData, covers);
    Lzma2 lzma2;
    const Bytes diff = writeSingle(oldData, newData, covers, lzma2.get(), 4096);
    const SingleHeader h = readSingleHeader(diff);
    EXPECT_EQ(h.compressType, "lzma2");
    ASSERT_GT(h.compressedSize, 0u);
    EXPECT_LT(h.compressedSize, h.uncompressedSize);
    // The field is reserved before the compressed size is known, so it is as wide as the
    // uncompressed size requires and is padded when the real value is shorter.
    EXPECT_EQ(h.compressedSizeField.size(), kavren_packUIntWithTag_size(h.uncompressedSize, 0));
    EXPECT_EQ(diff.size(), h.diffDataPos + h.compressedSize);
    const Bytes payload = lzma2Decompress(Bytes(diff.begin() + h.diffDataPos, diff.end()), h.uncompressedSize);
    EXPECT_EQ(applySteps(oldData, readSteps(payload, h.coverCount)), newData);

    const Bytes noisy = noise(5000, 13);
    const SingleHeader stored = readSingleHeader(writeSingle({}, noisy, {}, lzma2.get()));
    EXPECT_EQ(stored.compressType, "lzma2");
    // The body is a little over 5000 bytes, whose size takes two bytes, so the zero that marks a
    // stored body takes two as well.
    EXPECT_EQ(stored.compressedSizeField, (Bytes{0x80, 0x00}));
}

TEST(DiffWritersWithLzma2, CompressedDiffSectionsAreCompressedOneByOne) {
    Bytes oldData, newData;
    Covers covers;
    // Without inserted lines the covers follow each other without gaps, which leaves the noisy
    // tail as the only new bytes.
    editedText(oldData, newData, covers, false);
    const Bytes tail = noise(3000, 14);  // the whole new-bytes section: incompressible
    newData.insert(newData.end(), tail.begin(), tail.end());
    Lzma2 lzma2;
    CompressedDiff d = readCompressedDiff(writeCompressed(oldData, newData, covers, lzma2.get()));
    EXPECT_EQ(d.compressType, "lzma2");
    EXPECT_GT(d.storedSize[0], 0u) << "cover codes shrink";
    EXPECT_EQ(d.storedSize[3], 0u) << "noisy new bytes are stored";
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d.storedSizeField[i].size(), kavren_packUIntWithTag_size(d.plainSize[i], 0)) << i;
        // Sections with stored size 0 already hold plain bytes and must be left alone. The others
        // are replaced in place, so that applyCompressedDiff sees plain sections throughout.
        if (d.storedSize[i] > 0) d.section[i] = lzma2Decompress(d.section[i], d.plainSize[i]);
    }
    EXPECT_EQ(applyCompressedDiff(oldData, d), newData);
}

// ---- failures ----

TEST(DiffWriters, ReportCallerErrorsAndFailedStreams) {
    const Bytes oldData = str("ABCDEFGH"), newData = str("ABCDxyEFGH");
    const Covers good = {{0, 0, 4}, {4, 6, 4}};
    FakePlugin emptyName(FakePlugin::kCopy), ampersand(FakePlugin::kCopy), tooLong(FakePlugin::kCopy);
    emptyName.typeName = [] { return ""; };
    ampersand.typeName = [] { return "a&b"; };
    // typeName returns a bare pointer, so the string is static to outlive the call.
    tooLong.typeName = [] {
        static const std::string name(264, 'x');
        return name.c_str();
    };
    FakePlugin writesAtGap(FakePlugin::kWriteAtGap);
    MemIn oldIn(oldData), newIn(newData);
    // The sizes equal those of the real data, so the cover list checks still pass and the error
    // comes from the failed read.
    FailingIn failingOld(oldData.size()), failingNew(newData.size());
    FailingOut failingOut;
    Bytes diff;
    // Shared by the cases and left with whatever a failed writer put there, which doesn't matter
    // because only the messages are compared.
    TVectorAsStreamOutput out(diff);

    struct Case {
        const char* name;
        const kavren_TStreamInput *newData, *oldData;
        Covers covers;
        const kavren_TStreamOutput* out;
        const mordu_TCompress* plugin;
        size_t stepMem;
        const char* singleMessage;
        const char* compressedMessage;  // null: not a case of that writer
    };
    const char* kCoverList = "TNewDataDiffStream::getDataSize() cover list error!";
    const char* kTypeName = "compressPlugin->typeName() error!";
    // The cover (0, 7, 4) would end at 11 in ten new bytes. With the good covers, unreadable data
    // is noticed while differences are computed; the last case has no covers, so the first read is
    // the copying of new bytes, and another message results. The step memory case has no second
    // message because the compressed diff writer takes no such argument.
    const Case cases[] = {
        {"covers out of order",
         &newIn,
         &oldIn,
         {{4, 6, 4}, {0, 0, 4}},
         &out,
         nullptr,
         kStepMem,
         kCoverList,
         kCoverList},
        {"cover past the new data", &newIn, &oldIn, {{0, 7, 4}}, &out, nullptr, kStepMem, kCoverList, kCoverList},
        {"step memory below 4096", &newIn, &oldIn, good, &out, nullptr, 4095,
         "serialize_single_compressed_diff() patchStepMemSize too small error!", nullptr},
        {"empty type name", &newIn, &oldIn, good, &out, &emptyName, kStepMem, kTypeName, kTypeName},
        {"type name with &", &newIn, &oldIn, good, &out, &ampersand, kStepMem, kTypeName, kTypeName},
        {"type name of 264 bytes", &newIn, &oldIn, good, &out, &tooLong, kStepMem, kTypeName, kTypeName},
        {"output refuses writes", &newIn, &oldIn, good, &failingOut, nullptr, kStepMem,
         "TDiffStream::pushBack() write stream error!", "TDiffStream::pushBack() write stream error!"},
        {"plugin writes past its output", &newIn, &oldIn, good, &out, &writesAtGap, kStepMem,
         "TCompressedStream::write() writeToPos error!", "TCompressedStream::write() writeToPos error!"},
        {"new data unreadable", &failingNew, &oldIn, good, &out, nullptr, kStepMem,
         "TSingleStreamRLE0::maxCodeSize() appendData->read()",
         "check newData->read(newData,curReadNewPos,out_data,out_data+len) error!"},
        {"old data unreadable", &newIn, &failingOld, good, &out, nullptr, kStepMem,
         "TSingleStreamRLE0::maxCodeSize() appendData->read()",
         "check oldData->read(oldData,oldPos,cache,cache+rlen) error!"},
        {"new bytes between covers unreadable",
         &failingNew,
         &oldIn,
         {},
         &out,
         nullptr,
         kStepMem,
         "TDiffStream::_pushStream() stream->read() error!",
         "TDiffStream::_pushStream() stream->read() error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownMessage([&] {
                      serialize_single_compressed_diff(c.newData, c.oldData, inputCovers(c.covers), c.out, c.plugin,
                                                       c.stepMem, true);
                  }),
                  c.singleMessage);
        if (c.compressedMessage) {
            EXPECT_EQ(thrownMessage([&] {
                          serialize_compressed_diff(c.newData, c.oldData, inputCovers(c.covers), c.out, c.plugin, true);
                      }),
                      c.compressedMessage);
        }
    }
}

TEST(DiffStream, PushStreamChecksItsCancelAndMustCompressRules) {
    const Bytes data = noise(100, 12);
    MemIn in(data);
    // Ten filler bytes stand for output that was already written. The last two are the ones the
    // stored stream overwrites below.
    Bytes diff(10, 0xEE);
    TVectorAsStreamOutput out(diff);
    FakePlugin failing(FakePlugin::kFail), half(FakePlugin::kHalf);

    // The second constructor argument is the current write position. Cancelling compression would
    // take back 4 bytes where only 3 were written, so the call is refused before anything is
    // pushed.
    TDiffStream early(&out, 3);
    EXPECT_EQ(thrownMessage([&] {
                  early.pushStream(&in, &half, TPlaceholder{0, 0}, false, 4);
              }),
              "check writePos>=cancelSizeOnCancelCompress error!");
    // Here the position is high enough, but 101 bytes to take back exceed the 100-byte stream,
    // whose plain bytes could then not overwrite all of them.
    TDiffStream late(&out, 200);
    EXPECT_EQ(thrownMessage([&] {
                  late.pushStream(&in, &half, TPlaceholder{0, 0}, false, 101);
              }),
              "check stream->streamSize>=cancelSizeOnCancelCompress error!");
    EXPECT_EQ(thrownMessage([&] {
                  // With must-compress set there is no plain fallback, so a plugin returning 0
                  // becomes an error. The same plugin is accepted below without it.
                  late.pushStream(&in, &failing, TPlaceholder{0, 0}, true, 0);
              }),
              "TDiffStream::pushStream() compress failed: maxCompressedSize() too small or compressPlugin returned 0 "
              "(must compress).");

    // a stored stream replaces the cancel bytes before it; a placeholder receives the compressed size
    TDiffStream writer(&out, 10);
    // Compression fails, so the position goes back from 10 to 8 and the 100 plain bytes follow,
    // ending at 108.
    EXPECT_EQ(writer.pushStream(&in, &failing, TPlaceholder{0, 0}, false, 2), 100u);
    EXPECT_EQ(writer.getWritePos(), 108u);
    EXPECT_EQ(Bytes(diff.begin() + 8, diff.end()), data);
    // 300 needs two bytes, so positions 108 and 109 are reserved. The compressed size 50 would fit
    // in one byte but is padded to 80 32 to fill both.
    const TPlaceholder size = writer.packUInt_placeholder(300);
    EXPECT_EQ(writer.pushStream(&in, &half, size), 50u);
    EXPECT_EQ(Bytes(diff.begin() + 108, diff.begin() + 110), (Bytes{0x80, 0x32}));
}

}  // namespace
