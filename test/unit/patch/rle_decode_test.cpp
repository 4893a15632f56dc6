// The streaming run-length decoders: the code vectors of both formats decode to their bytes, added
// to what the output held; calls may cut the decoded stream anywhere; malformed codes fail.
#include <gtest/gtest.h>

#include "patch/rle_decode.h"
#include "patch_test_support.h"

using namespace patch_test;

namespace {

// Adds the RLE0 decoding of code to a copy of base, asking for the given piece sizes in turn.
bool rle0Add(const Bytes& code, Bytes& out, const std::vector<size_t>& pieces) {
    // One decoder serves the whole list of pieces, so a zero run or literal block cut by one piece
    // goes on in the next. A failure returns at once, and out may already hold the sums of earlier
    // pieces.
    TRle0Decoder decoder;
    _rle0_decoder_init(&decoder, code.data(), code.data() + code.size());
    size_t pos = 0;
    for (size_t n : pieces) {
        if (!_rle0_decoder_add(&decoder, out.data() + pos, n)) return false;
        pos += n;
    }
    return true;
}

TEST(PatchRle0Decoder, AddsDecodedBytesInAnyPieces) {
    // 00 00 00 05 06 00 07 encodes as 03 02 05 06 01 01 07.
    const Bytes code = {0x03, 0x02, 0x05, 0x06, 0x01, 0x01, 0x07};
    const Bytes base = {10, 20, 30, 40, 50, 60, 70};
    const Bytes expected = {10, 20, 30, 45, 56, 60, 77};
    // The splits hit different places: {2, 3, 1, 1} cuts the leading run of three zeros, {4, 3}
    // cuts between the literals 05 and 06, and {3, 2, 2} follows the borders of run and literals.
    // The pieces add up to 7 in each list.
    for (const std::vector<size_t>& pieces :
         {std::vector<size_t>{7}, {1, 1, 1, 1, 1, 1, 1}, {3, 2, 2}, {2, 3, 1, 1}, {4, 3}}) {
        Bytes out = base;
        ASSERT_TRUE(rle0Add(code, out, pieces));
        EXPECT_EQ(out, expected);
    }
}

TEST(PatchRle0Decoder, ZeroRunLeavesOutputThenLiteralAdds) {
    const Bytes code = {0x03, 0x02, 0x05, 0x06};
    Bytes out = {1, 2, 3, 4, 5};
    TRle0Decoder decoder;
    _rle0_decoder_init(&decoder, code.data(), code.data() + code.size());
    ASSERT_TRUE(_rle0_decoder_add(&decoder, out.data(), 3));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5}));
    ASSERT_TRUE(_rle0_decoder_add(&decoder, out.data() + 3, 2));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 9, 11}));
}

TEST(PatchRle0Decoder, EmptyCountsAndWideningModulo) {
    // zero run 0, literal 2 (FF FF), zero run 0, literal 0, zero run 2.
    const Bytes code = {0x00, 0x02, 0xFF, 0xFF, 0x00, 0x00, 0x02};
    Bytes out = {1, 0, 7, 7};
    // Sums are modulo 256: 1 + FF gives 0. Counts of 0 yield no byte, so the decoder has to go
    // straight on to the next count within the same call.
    ASSERT_TRUE(rle0Add(code, out, {4}));
    EXPECT_EQ(out, (Bytes{0, 0xFF, 7, 7}));
}

TEST(PatchRle0Decoder, MalformedCodesFail) {
    struct Case {
        const char* name;
        Bytes code;
        size_t decodeSize;
    };
    // The first case asks for one byte, which is there, and still fails: the literal count 5 is
    // checked against the 3 bytes left, not against the bytes asked for. In a packed count a set
    // top bit announces another byte, so 81 or 80 at the end is cut short.
    const Case cases[] = {
        {"literal count beyond the area", {0x00, 0x05, 1, 2, 3}, 1},
        {"code ends before the bytes asked for", {0x02}, 3},
        {"empty code", {}, 1},
        {"truncated packed count", {0x81}, 1},
        {"literal count truncated", {0x00, 0x80}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.decodeSize, 0);
        EXPECT_FALSE(rle0Add(c.code, out, {c.decodeSize}));
    }
}

// A byte run-length decoder over two memory sections with caches of cacheSize bytes.
struct ByteRle {
    // The streams are built on the member copies, so a test may pass temporaries. Those copies are
    // declared before the streams because members are initialised in declaration order. The clips
    // and the decoder are set up with addresses inside this object, so it must not be copied or
    // moved.
    ByteRle(const Bytes& ctrl_, const Bytes& code_, size_t cacheSize = 4096)
        : ctrl(ctrl_), code(code_), ctrlCache(cacheSize), codeCache(cacheSize), ctrlIn(ctrl), codeIn(code) {
        _TStreamCacheClip_init(&ctrlClip, &ctrlIn.stream, 0, ctrl.size(), ctrlCache.data(), cacheSize);
        _TStreamCacheClip_init(&codeClip, &codeIn.stream, 0, code.size(), codeCache.data(), cacheSize);
        _TRleByteDecoder_init(&decoder, &ctrlClip, &codeClip);
    }
    Bytes ctrl, code, ctrlCache, codeCache;
    MemInput ctrlIn, codeIn;
    TStreamCacheClip ctrlClip, codeClip;
    TRleByteDecoder decoder;
};

TEST(PatchRleByteDecoder, DecodesAllFourEntryTypes) {
    // 00 00 00 41 42 42 43 43 43 FF: control 02 C2 82 40, code 41 42 42 43.
    const Bytes expected = {0x00, 0x00, 0x00, 0x41, 0x42, 0x42, 0x43, 0x43, 0x43, 0xFF};
    for (size_t piece : {10, 1, 3, 4}) {
        SCOPED_TRACE(piece);
        // The top two bits of a control byte are the type, the rest the count less one. 02 is 3
        // zeros, C2 is 3 literals (41 42 42), 82 is a run of 3 of the next code byte 43, and 40 is
        // one FF. Zeros and FF take nothing from the code stream.
        ByteRle rle({0x02, 0xC2, 0x82, 0x40}, {0x41, 0x42, 0x42, 0x43});
        Bytes out(10, 1);
        for (size_t pos = 0; pos < out.size(); pos += piece)
            ASSERT_TRUE(_TRleByteDecoder_decodeAdd(&rle.decoder, out.data() + pos, std::min(piece, out.size() - pos)));
        Bytes want = expected;
        // The output started as 1s and decoding adds to it, so FF + 1 wraps to 0.
        for (kavren_byte& b : want) b += 1;
        EXPECT_EQ(out, want);
        EXPECT_TRUE(_TRleByteDecoder_isFinish(&rle.decoder));
    }
}

TEST(PatchRleByteDecoder, SkipConsumesWithoutTouchingAndMixesWithAdd) {
    // Four zeros then 42 (control 03 80, code 42), skipping into the middle of the zero run.
    ByteRle rle({0x03, 0x80}, {0x42});
    ASSERT_TRUE(_TRleByteDecoder_decodeSkip(&rle.decoder, 3));
    EXPECT_FALSE(_TRleByteDecoder_isFinish(&rle.decoder));
    Bytes out = {5, 5};
    // One zero of the run is left after the skip, so the first byte stays 5 and the second becomes
    // 5 + 0x42 = 0x47.
    ASSERT_TRUE(_TRleByteDecoder_decodeAdd(&rle.decoder, out.data(), 2));
    EXPECT_EQ(out, (Bytes{5, 0x47}));
    EXPECT_TRUE(_TRleByteDecoder_isFinish(&rle.decoder));
}

TEST(PatchRleByteDecoder, LongLiteralStreamsThroughSmallCaches) {
    // One type-3 entry of 1000 literal bytes read through 264-byte caches, skipped and added in turns.
    const Bytes literal = randomBytes(1000, 7);
    Bytes ctrl;
    packUInt(ctrl, literal.size() - 1, 3, 2);
    ByteRle rle(ctrl, literal, 264);
    Bytes out(1000, 0);
    // 300 bytes are more than the 264-byte cache holds, so the skip runs across a refill and the
    // add must go on at literal byte 300.
    ASSERT_TRUE(_TRleByteDecoder_decodeSkip(&rle.decoder, 300));
    ASSERT_TRUE(_TRleByteDecoder_decodeAdd(&rle.decoder, out.data() + 300, 700));
    EXPECT_TRUE(std::equal(out.begin() + 300, out.end(), literal.begin() + 300));
    EXPECT_TRUE(_TRleByteDecoder_isFinish(&rle.decoder));
}

TEST(PatchRleByteDecoder, MalformedCodesFailAndLeftoversAreNotFinished) {
    {
        SCOPED_TRACE("control entry needed past the control stream");
        ByteRle rle({0x02}, {});
        Bytes out(4, 0);
        EXPECT_FALSE(_TRleByteDecoder_decodeAdd(&rle.decoder, out.data(), 4));
    }
    {
        SCOPED_TRACE("type 2 without its code byte");
        ByteRle rle({0x82}, {});
        // Skipping writes nothing, yet it has to consume the run's byte from the code stream, so a
        // missing byte fails here too.
        EXPECT_FALSE(_TRleByteDecoder_decodeSkip(&rle.decoder, 1));
    }
    {
        SCOPED_TRACE("type 3 with too few code bytes");
        ByteRle rle({0xC3}, {1, 2});
        EXPECT_FALSE(_TRleByteDecoder_decodeSkip(&rle.decoder, 4));
    }
    {
        SCOPED_TRACE("count of 2^64 does not fit");
        Bytes ctrl;
        // The stored number is the count less one: 2^64 - 1 stands for 2^64, which would wrap to 0
        // in 64 bits.
        packUInt(ctrl, kavren_kNullStreamPos, 0, 2);
        ByteRle rle(ctrl, {});
        EXPECT_FALSE(_TRleByteDecoder_decodeSkip(&rle.decoder, 1));
    }
    {
        SCOPED_TRACE("pending run bytes or unused entries are not finished");
        // 03 is a run of 4 zeros and 00 a run of 1. After 2 bytes half of the first run is
        // pending, after 4 the second entry is unused, and the fifth byte uses up both.
        ByteRle rle({0x03, 0x00}, {});
        ASSERT_TRUE(_TRleByteDecoder_decodeSkip(&rle.decoder, 2));
        EXPECT_FALSE(_TRleByteDecoder_isFinish(&rle.decoder));
        ASSERT_TRUE(_TRleByteDecoder_decodeSkip(&rle.decoder, 2));
        EXPECT_FALSE(_TRleByteDecoder_isFinish(&rle.decoder));
        ASSERT_TRUE(_TRleByteDecoder_decodeSkip(&rle.decoder, 1));
        EXPECT_TRUE(_TRleByteDecoder_isFinish(&rle.decoder));
    }
}

}  // namespace
