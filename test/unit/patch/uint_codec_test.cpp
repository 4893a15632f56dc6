// Packed integers: the encodings of the format, fixed-width padding, and decoding failures.
#include <gtest/gtest.h>

#include <vector>

#include "patch/uint_codec.h"

namespace {

struct PackCase {
    kavren_StreamPos_t value;
    kavren_uint highTag;
    kavren_uint kTagBit;
    std::vector<kavren_byte> bytes;
};

const kavren_StreamPos_t kAllOnes = ~(kavren_StreamPos_t)0;

const PackCase kPackCases[] = {
    {0, 0, 0, {0x00}},
    {127, 0, 0, {0x7F}},
    {128, 0, 0, {0x81, 0x00}},
    {300, 0, 0, {0x82, 0x2C}},
    {16383, 0, 0, {0xFF, 0x7F}},
    {16384, 0, 0, {0x81, 0x80, 0x00}},
    {(kavren_StreamPos_t)1 << 32, 0, 0, {0x90, 0x80, 0x80, 0x80, 0x00}},
    {kAllOnes, 0, 0, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    {5, 1, 1, {0x85}},
    {63, 0, 1, {0x3F}},
    {64, 0, 1, {0x40, 0x40}},
    {100, 1, 1, {0xC0, 0x64}},
    {0, 3, 2, {0xC0}},
    {31, 3, 2, {0xDF}},
    {32, 2, 2, {0xA0, 0x20}},
    {1000, 1, 2, {0x67, 0x68}},
    {0, 127, 7, {0xFE}},
    {1, 127, 7, {0xFF, 0x01}},
    {200, 0, 7, {0x01, 0x81, 0x48}},
    {kAllOnes, 0, 7, {0x01, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
};

TEST(PackedUInt, EncodesDecodesAndSizesEveryTableRow) {
    for (const PackCase& c : kPackCases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value << " tag " << c.highTag << "/" << c.kTagBit);
        kavren_byte buf[kavren_kMaxPackedUIntBytes];
        kavren_byte* cur = buf;
        ASSERT_TRUE(kavren_packUIntWithTag(&cur, buf + sizeof(buf), c.value, c.highTag, c.kTagBit));
        EXPECT_EQ(std::vector<kavren_byte>(buf, cur), c.bytes);
        EXPECT_EQ(kavren_packUIntWithTag_size(c.value, c.kTagBit), c.bytes.size());

        const kavren_byte* src = c.bytes.data();
        kavren_StreamPos_t decoded = 0;
        ASSERT_TRUE(kavren_unpackUIntWithTag(&src, c.bytes.data() + c.bytes.size(), &decoded, c.kTagBit));
        EXPECT_EQ(decoded, c.value);
        EXPECT_EQ(src, c.bytes.data() + c.bytes.size());
    }
}

TEST(PackedUInt, EncoderWithoutRoomWritesNothing) {
    kavren_byte buf[2] = {0xAA, 0xAA};
    kavren_byte* cur = buf;
    EXPECT_FALSE(kavren_packUInt(&cur, buf + 1, 128));
    EXPECT_EQ(cur, buf);
    EXPECT_EQ(buf[0], 0xAA);
}

TEST(PackedUInt, DecoderRejectsTruncatedEmptyAndOverlongInput) {
    const std::vector<std::vector<kavren_byte>> bad = {
        {}, {0x81}, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // 71 bits
    };
    for (const auto& code : bad) {
        const kavren_byte* src = code.data();
        kavren_StreamPos_t v = 12345;
        EXPECT_FALSE(kavren_unpackUInt(&src, code.data() + code.size(), &v));
        EXPECT_EQ(src, code.data());
        EXPECT_EQ(v, 12345u);
    }
}

TEST(PackedUInt, DecoderAcceptsLeadingZeroGroups) {
    const kavren_byte code[] = {0x80, 0x82, 0x2C};
    const kavren_byte* src = code;
    kavren_StreamPos_t v = 0;
    ASSERT_TRUE(kavren_unpackUInt(&src, code + 3, &v));
    EXPECT_EQ(v, 300u);
}

}  // namespace
