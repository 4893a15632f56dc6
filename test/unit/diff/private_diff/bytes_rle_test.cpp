// Run-length encoders: the byte run-length code (control and code streams) and RLE0.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/private_diff/bytes_rle.h"
#include "patch/streams.h"
#include "patch/uint_codec.h"
#include "thrown_message.h"

using mordu_private::bytesRLE_save;
using mordu_private::kRle_bestSize;
using mordu_private::TSingleStreamRLE0;
using Bytes = std::vector<kavren_byte>;

namespace {

// The longest run that one entry or count can hold, 2^31 - 1. The long-run tests go a few bytes
// past it to force a split.
const kavren_StreamPos_t kMaxRun = 0x7FFFFFFF;

// A stream of `size` bytes that are all `value`, never materialised.
struct FillStream : kavren_TStreamInput {
    // The read callback captures nothing, so it fetches this through streamHandle.
    kavren_byte value;
    FillStream(kavren_StreamPos_t size, kavren_byte fill) : value(fill) {
        // The handle is the object's own address, so the object must stay alive and in place while
        // an encoder reads it.
        streamHandle = this;
        streamSize = size;
        // The position is ignored because the bytes are the same everywhere; only the width of the
        // output range matters.
        read = [](const kavren_TStreamInput* s, kavren_StreamPos_t, kavren_byte* out, kavren_byte* out_end) {
            memset(out, ((const FillStream*)s->streamHandle)->value, (size_t)(out_end - out));
            return kavren_TRUE;
        };
    }
};

// The size is above 0 so that the encoder has something to ask for; the read then reports failure
// without touching the buffer.
struct FailingStream : kavren_TStreamInput {
    FailingStream() {
        streamHandle = this;
        streamSize = 100;
        read = [](const kavren_TStreamInput*, kavren_StreamPos_t, kavren_byte*, kavren_byte*) { return kavren_FALSE; };
    }
};

// Encodes src through the memory overload and again through the stream overload, and expects
// identical output. The caller gets the memory result, so one comparison with expected bytes
// covers both paths.
void saveBoth(const Bytes& src, Bytes& ctrl, Bytes& code) {
    bytesRLE_save(ctrl, code, src.data(), src.data() + src.size(), kRle_bestSize);
    Bytes streamCtrl, streamCode;
    kavren_TStreamInput stream;
    bytesRLE_save(streamCtrl, streamCode, mem_as_hStreamInput(&stream, src.data(), src.data() + src.size()),
                  kRle_bestSize);
    EXPECT_EQ(streamCtrl, ctrl);
    EXPECT_EQ(streamCode, code);
}

// Test-side decoder of the byte run-length code.
Bytes decodeBytesRle(const Bytes& ctrl, const Bytes& code) {
    Bytes out;
    const kavren_byte* c = ctrl.data();
    const kavren_byte* codePos = code.data();
    while (c < ctrl.data() + ctrl.size()) {
        // The top two bits are the type and must be taken before unpacking moves c on. 0xC2 gives
        // type 3 and a stored count of 2, so a literal of 3 bytes.
        const int type = *c >> 6;
        kavren_StreamPos_t count = 0;
        EXPECT_TRUE(kavren_unpackUIntWithTag(&c, ctrl.data() + ctrl.size(), &count, 2));
        // The stored count is one less than the length, as an entry stands for at least one byte.
        ++count;
        if (type == 3) {
            out.insert(out.end(), codePos, codePos + count);
            codePos += count;
        } else {
            // Only type 2 takes a byte from the code stream, one for the whole run; runs of 0x00
            // and 0xFF are known from the type alone.
            const kavren_byte value = type == 0 ? 0x00 : type == 1 ? 0xFF : *codePos++;
            out.insert(out.end(), (size_t)count, value);
        }
    }
    // Leftover code bytes would mean that the two streams disagree about the lengths, even if the
    // output looked right.
    EXPECT_EQ(codePos, code.data() + code.size());
    return out;
}

TEST(BytesRle, EncodesRunsLiteralsAndLoneBytes) {
    struct Case {
        Bytes src, ctrl, code;
    };
    // In the first case 0x02 is three zeros, 0xC2 a literal of 0x41 0x42 0x42, 0x82 three times
    // 0x43 and 0x40 a single 0xFF. The pair of 0x42 stays in the literal, while a pair of 0xFF
    // becomes a run because it needs no code byte. A lone 0x07 is stored as a run of one, 0x80.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x41, 0x42, 0x42, 0x43, 0x43, 0x43, 0xFF},
         {0x02, 0xC2, 0x82, 0x40},
         {0x41, 0x42, 0x42, 0x43}},
        {{0x00, 0x00, 0x00, 0x00, 0x42}, {0x03, 0x80}, {0x42}},
        {{0x07}, {0x80}, {0x07}},
        {{0x00}, {0x00}, {}},
        {{0x05, 0x05}, {0xC1}, {0x05, 0x05}},
        {{0xFF, 0xFF}, {0x41}, {}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        Bytes ctrl = {}, code = {};
        saveBoth(c.src, ctrl, code);
        EXPECT_EQ(ctrl, c.ctrl) << testing::PrintToString(c.src);
        EXPECT_EQ(code, c.code) << testing::PrintToString(c.src);
    }
}

TEST(BytesRle, StreamPiecesDoNotBreakRunsAndTheCodeDecodes) {
    Bytes src(16380, 0x42);  // a run across the first 16384-byte read piece
    // These zeros fill positions 16380 to 16389, so the piece boundary at 16384 falls inside their
    // run.
    src.resize(16390, 0x00);
    // Mostly changing bytes with a lone zero at each seventh place; the first of those zeros
    // lengthens the run before it to 11.
    for (int i = 0; i < 40000; ++i) src.push_back((kavren_byte)(i % 7 == 0 ? 0 : (i * 37) >> 3));
    // Longer than a 16384-byte piece, so this run must cross a boundary wherever it starts.
    src.resize(src.size() + 20000, 0xFF);
    src.push_back(0x42);
    Bytes ctrl, code;
    saveBoth(src, ctrl, code);
    EXPECT_EQ(decodeBytesRle(ctrl, code), src);
}

TEST(BytesRle, SplitsRunsLongerThan31Bits) {
    struct Case {
        kavren_byte value;
        Bytes ctrl, code;
    };
    // 2^31 + 4 bytes: an entry of 2^31 - 1 (value field 0x7FFFFFFE), then one of 5
    const Case cases[] = {
        {0x00, {0x27, 0xFF, 0xFF, 0xFF, 0x7E, 0x04}, {}},
        {0x33, {0xA7, 0xFF, 0xFF, 0xFF, 0x7E, 0x84}, {0x33, 0x33}},
    };
    // Splitting a run of 0x33 repeats its value in the code stream, since each type 2 entry reads
    // its own byte; the zero run still needs none.
    for (const Case& c : cases) {
        FillStream src(kMaxRun + 5, c.value);
        Bytes ctrl, code;
        bytesRLE_save(ctrl, code, &src, kRle_bestSize);
        EXPECT_EQ(ctrl, c.ctrl);
        EXPECT_EQ(code, c.code);
    }
}

TEST(Rle0, EncodesZeroRunsAndLiteralsAndMeasuresExactly) {
    struct Case {
        Bytes src, code;
    };
    // The code alternates a zero count with a literal count and its bytes, starting with the zero
    // count. Data that begins with 0x05 therefore opens with a count of 0, and data that ends in
    // zeros stops after their count.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x05, 0x06, 0x00, 0x07}, {0x03, 0x02, 0x05, 0x06, 0x01, 0x01, 0x07}},
        {{0x05, 0x00, 0x00}, {0x00, 0x01, 0x05, 0x02}},
        {{}, {0x00}},
    };
    for (const Case& c : cases) {
        TSingleStreamRLE0 rle0;
        // Measured before anything is appended. The stream overload must then give the same
        // number, which also shows that measuring leaves the encoder's state alone.
        const kavren_StreamPos_t measured = rle0.maxCodeSize(c.src.data(), c.src.data() + c.src.size());
        kavren_TStreamInput stream;
        mem_as_hStreamInput(&stream, c.src.data(), c.src.data() + c.src.size());
        EXPECT_EQ(rle0.maxCodeSize(&stream), measured);
        rle0.append(c.src.data(), c.src.data() + c.src.size());
        rle0.finishAppend();
        EXPECT_EQ(rle0.code(), c.code) << testing::PrintToString(c.src);
        // an untouched encoder measures 0, one less than its finished code
        EXPECT_EQ(measured, c.src.empty() ? 0 : c.code.size());
    }
}

TEST(Rle0, PiecesAppendedSeparatelyEncodeLikeOneAppend) {
    TSingleStreamRLE0 rle0;
    const Bytes first = {0x00, 0x00}, second = {0x00, 0x05, 0x06};
    rle0.append(first.data(), first.data() + first.size());
    kavren_TStreamInput stream;
    // Its leading zero joins the two already pending, which gives the single count 0x03 in the
    // final code.
    rle0.append(mem_as_hStreamInput(&stream, second.data(), second.data() + second.size()));
    rle0.appendByZeroLen(0);  // nothing: the literal stays open
    const Bytes third = {0x07, 0x00};
    // Measures as if third were appended: zero count, literal count, three literal bytes and a
    // count for the last zero make 6.
    EXPECT_EQ(rle0.maxCodeSize(third.data(), third.data() + third.size()), 6u);
    rle0.append(third.data(), third.data() + third.size());
    rle0.appendByZeroLen(3);
    // The last run has grown from 1 to 4 zeros, but its count still fits in one byte, so the size
    // stays 6.
    EXPECT_EQ(rle0.maxCodeSize(), 6u);
    rle0.finishAppend();
    EXPECT_EQ(rle0.code(), (Bytes{0x03, 0x03, 0x05, 0x06, 0x07, 0x04}));
    rle0.clear();
    rle0.finishAppend();
    EXPECT_EQ(rle0.code(), Bytes{0x00});
}

TEST(Rle0, SplitsRunsLongerThan31Bits) {
    // zeros: 2^32 + 10 = two counts of 2^31 - 1, each followed by an empty literal, then 12
    TSingleStreamRLE0 zeros;
    const kavren_StreamPos_t zeroRun = (kavren_StreamPos_t)1 << 32 | 10;
    // Two counts of 5 bytes, each with a 1-byte empty literal, and a final 1-byte count: 5 + 1 + 5
    // + 1 + 1 = 13.
    EXPECT_EQ(zeros.maxCodeSizeByZeroLen(zeroRun), 13u);
    zeros.appendByZeroLen(zeroRun);
    zeros.finishAppend();
    EXPECT_EQ(zeros.code(), (Bytes{0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x0C}));

    // a literal of 2^31 + 1 bytes, measured without buffering it: zero count 0, count 2^31 - 1 and
    // its bytes, an empty zero run, count 2 and its bytes
    TSingleStreamRLE0 literal;
    FillStream ones(kMaxRun + 2, 0x01);
    EXPECT_EQ(literal.maxCodeSize(&ones), 1 + 5 + kMaxRun + 1 + 1 + 2);
    // With a limit, the result is only expected to exceed it, not to be the exact size.
    EXPECT_GT(literal.maxCodeSize(&ones, 1000), 1000u);
}

TEST(RunLengthEncoders, ReportFailedReads) {
    FailingStream failing;
    Bytes ctrl, code;
    TSingleStreamRLE0 rle0;
    EXPECT_EQ(thrownMessage([&] { bytesRLE_save(ctrl, code, &failing, kRle_bestSize); }),
              "bytesRLE_save() src->read()");
    EXPECT_EQ(thrownMessage([&] { rle0.append(&failing); }), "TSingleStreamRLE0::append() appendData->read()");
    // Measuring has to read the stream as well, so it reports the failure under its own name.
    EXPECT_EQ(thrownMessage([&] { rle0.maxCodeSize(&failing); }),
              "TSingleStreamRLE0::maxCodeSize() appendData->read()");
}

}  // namespace
