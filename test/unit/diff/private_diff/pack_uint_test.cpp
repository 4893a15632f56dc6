// Diff-side packed-integer writers: appending to vectors and the fixed-width form with its limits.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "diff/private_diff/pack_uint.h"
#include "patch/uint_codec.h"

using mordu_private::packUInt;
using mordu_private::packUInt_fixSize;
using mordu_private::packUIntWithTag;

namespace {

// One tag bit leaves six value bits in the first byte, so 100 needs a second: 0xC0 is the tag 0x80
// plus the continuation bit 0x40, then 0x64. The 0xEE shows that earlier bytes stay. 300 is 2·128
// + 44, hence 0x82 0x2C.
TEST(PackUIntVector, AppendsAfterExistingBytes) {
    std::vector<kavren_byte> code = {0xEE};
    packUIntWithTag(code, 100, 1, 1);
    packUInt(code, 300);
    EXPECT_EQ(code, (std::vector<kavren_byte>{0xEE, 0xC0, 0x64, 0x82, 0x2C}));
}

TEST(PackUIntFixSize, PadsWithLeadingGroupsThatDecodeBack) {
    struct Case {
        kavren_StreamPos_t value;
        std::vector<kavren_byte> bytes;
    };
    // The widest value has 64 bits, nine groups of seven and one bit more: ten bytes, and an
    // eleventh for the padding.
    const Case cases[] = {
        {100, {0x80, 0x64}},
        {0, {0x80, 0x80, 0x00}},
        {300, {0x80, 0x82, 0x2C}},
        {~(kavren_StreamPos_t)0, {0x80, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        // The 0xAA filling shows up in the comparison if a byte of the width is left unwritten.
        std::vector<kavren_byte> buf(c.bytes.size(), 0xAA);
        packUInt_fixSize(buf.data(), buf.data() + buf.size(), c.value);
        EXPECT_EQ(buf, c.bytes) << c.value;
        const kavren_byte* src = buf.data();
        // Starts at a value no case uses, so that decoding 0 must really store it.
        kavren_StreamPos_t decoded = 1;
        ASSERT_TRUE(kavren_unpackUInt(&src, buf.data() + buf.size(), &decoded));
        EXPECT_EQ(decoded, c.value);
        EXPECT_EQ(src, buf.data() + buf.size());
    }
}

TEST(PackUIntFixSize, RejectsWidthsThatCannotHoldTheValue) {
    struct Case {
        size_t width;
        kavren_StreamPos_t value;
        const char* message;
    };
    // One byte holds values to 127 and two hold them to 16383, so 128 and 16384 are the first that
    // do not fit.
    const Case cases[] = {
        {0, 0, "packUInt_fixSize() out_code size error!"},
        {12, 0, "check limitOutSize<=kavren_kMaxPackedUIntBytes error!"},
        {1, 128, "packUInt_fixSize() out_code too small error!"},
        {2, 16384, "packUInt_fixSize() out_code too small error!"},
    };
    for (const Case& c : cases) {
        // The spare byte gives width 0 a real element to point at.
        std::vector<kavren_byte> buf(c.width + 1);
        try {
            packUInt_fixSize(buf.data(), buf.data() + c.width, c.value);
            ADD_FAILURE() << "width " << c.width << " value " << c.value << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
