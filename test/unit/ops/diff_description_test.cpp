// What info() reads of a diff: every header field of both formats, and, for every prefix of a diff
// and every byte of it changed, either a header error with its code or a description that says
// what is missing or damaged; never a read outside the diff (the sanitizer run checks).
#include <gtest/gtest.h>

#include <string>

#include "diff_description.h"
#include "operation_error.h"
#include "operations.h"
#include "patch_test_support.h"

using namespace patch_test;
using vorlix::TDiffDescription;

namespace {

const Bytes kOld = bytesOf("ABCDEFGH");
const Bytes kNew = bytesOf("ABCDxyEFGH");
const std::vector<kavren_TCover> kCovers = {{0, 0, 4}, {4, 6, 4}};

// The description of diff, or the code of the error that refused it.
std::string describe(const Bytes& diff, TDiffDescription& out) {
    MemInput in(diff);
    try {
        vorlix::describeDiff(&in.stream, out);
        return "";
    } catch (const vorlix::TOperationError& e) {
        return e.details().code;
    }
}

TEST(DiffDescription, ReadsEveryHeaderFieldOfBothFormats) {
    TDiffDescription d;
    ASSERT_EQ(describe(makeSingleDiff(kOld, kNew, kCovers), d), "");
    EXPECT_EQ(d.format, vorlix::TDiffFormat::single);
    EXPECT_EQ(d.newDataSize, 10u);
    EXPECT_EQ(d.oldDataSize, 8u);
    EXPECT_EQ(d.coverCount, 2u);
    EXPECT_EQ(d.payload.storedSize, 0u);
    EXPECT_EQ(d.headerSize + d.payload.size, d.diffSize);
    EXPECT_FALSE(d.isCutShort || d.isTrailerPresent);

    ASSERT_EQ(describe(makeCompressedDiff(kOld, kNew, kCovers), d), "");
    EXPECT_EQ(d.format, vorlix::TDiffFormat::compressed);
    EXPECT_EQ(d.coverCount, 2u);
    kavren_StreamPos_t end = d.headerSize;
    for (const vorlix::TStoredPart& section : d.sections) end += section.size;
    EXPECT_EQ(end, d.diffSize);
}

// A diff of each format from the module's own writers: the single one with a checksum trailer.
std::vector<Bytes> writtenDiffs() {
    const Bytes oldData = randomBytes(3000, 7);
    Bytes newData = oldData;
    newData.insert(newData.begin() + 1000, 200, 'x');
    Bytes single;
    vorlix::mordu(oldData.data(), oldData.size(), newData.data(), newData.size(), single, 1, {1, true});
    return {single, makeCompressedDiff(oldData, newData, {{0, 0, 1000}, {1000, 1200, 2000}})};
}

TEST(DiffDescription, EveryPrefixIsRefusedOrSaysItIsCutShort) {
    for (const Bytes& diff : writtenDiffs()) {
        TDiffDescription whole;
        ASSERT_EQ(describe(diff, whole), "");
        for (size_t length = 0; length < diff.size(); ++length) {
            SCOPED_TRACE(length);
            const Bytes prefix(diff.begin(), diff.begin() + length);
            TDiffDescription d;
            const std::string code = describe(prefix, d);
            if (!code.empty()) {
                EXPECT_EQ(code, vorlix::errorCode::kInvalidDiff);
                continue;
            }
            EXPECT_EQ(d.headerSize, whole.headerSize);
            // Cut inside the payload or sections, or inside the single diff's trailer; cut before
            // the trailer's whole magic, it is a whole diff without one (what follows its payload
            // does not begin with the magic, and is ignored).
            const size_t payloadEnd = diff.size() - kChecksumTrailerSize;
            if (whole.isTrailerPresent && length >= payloadEnd && length < payloadEnd + kChecksumTrailerMagicSize)
                EXPECT_FALSE(d.isCutShort || d.isTrailerPresent);
            else
                EXPECT_TRUE(d.isCutShort || (d.isTrailerPresent && !d.isTrailerValid));
        }
    }
}

TEST(DiffDescription, AChangedByteIsAnErrorOrADescriptionWithoutAValidTrailer) {
    const Bytes diff = writtenDiffs()[0];
    TDiffDescription whole;
    ASSERT_EQ(describe(diff, whole), "");
    ASSERT_TRUE(whole.isTrailerValid);
    const size_t trailerBegin = diff.size() - kChecksumTrailerSize;
    for (size_t i = 0; i < diff.size(); ++i) {
        if (i >= whole.headerSize && i < trailerBegin) continue;  // the payload is not read
        for (kavren_byte flip : {0x01, 0x80, 0xff}) {
            SCOPED_TRACE(std::to_string(i) + " ^ " + std::to_string(flip));
            Bytes changed = diff;
            changed[i] ^= flip;
            TDiffDescription d;
            const std::string code = describe(changed, d);
            if (code.empty())
                EXPECT_FALSE(d.isTrailerValid && i >= trailerBegin);
            else
                EXPECT_EQ(code, vorlix::errorCode::kInvalidDiff);
        }
    }
}

}  // namespace
