// Diffs with a checksum trailer stay readable by any conforming patcher: a reader written from the
// format alone, which ignores what follows the payload, applies the diffs of all three diff
// operations, with a stored and with an LZMA2 payload.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "checksum/checksum_trailer.h"
#include "operations.h"
#include "patch/patch.h"
#include "patch/streams.h"
#include "patch_test_support.h"
#include "reference_single_reader.h"
#include "temp_dir.h"

using namespace patch_test;

namespace {

// Old data and new data made of edited pieces of it and new bytes: random new bytes leave the
// payload stored, text lets LZMA2 compress it.
struct TPair {
    Bytes oldData, newData;
    TPair(bool isCompressible) {
        const size_t size = 300000;
        if (isCompressible) {
            // As 7 and 1000 share no factor, the numbers run through all 1000 values before they
            // repeat. The loop stops at the first line that reaches size, so the text may be a few
            // bytes longer than 300000.
            for (size_t i = 0; oldData.size() < size; ++i)
                append(oldData, bytesOf("line " + std::to_string(i * 7 % 1000) + " of a log\n"));
        } else {
            oldData = randomBytes(size, 3);
        }
        newData.assign(oldData.begin(), oldData.begin() + 100000);
        // Seed 4 differs from the old data's seed 3, so the random bytes are new and not a copy of
        // old ones.
        const Bytes novel = isCompressible ? bytesOf(std::string(20000, 'x') + "a novel tail") : randomBytes(200000, 4);
        append(newData, novel);
        // Starting again at 90000 repeats 10000 bytes that were already copied, so that stretch of
        // old data occurs twice. The random pair ends up with 100000 + 200000 + 210000 = 510000
        // bytes of new data.
        newData.insert(newData.end(), oldData.begin() + 90000, oldData.end());
        // Flips the lowest bit at 5, 50005, 100005 and so on, so that long copied pieces contain
        // single differing bytes.
        for (size_t i = 5; i < newData.size(); i += 50000) newData[i] ^= 1;
    }
};

typedef std::function<Bytes(const TPair&, bool checksum)> TDiffOp;

// Gives an operation on paths the same shape as the one in memory. The diff is read into the
// result before dir is destroyed.
Bytes viaFiles(const TPair& pair, bool checksum,
               const std::function<void(const char*, const char*, const char*, bool)>& op) {
    TempDir dir;
    writeFile(dir.file("old"), std::string(pair.oldData.begin(), pair.oldData.end()));
    writeFile(dir.file("new"), std::string(pair.newData.begin(), pair.newData.end()));
    op(dir.file("old").c_str(), dir.file("new").c_str(), dir.file("diff").c_str(), checksum);
    return bytesOf(readFile(dir.file("diff")));
}

const struct {
    const char* name;
    TDiffOp diff;
} kDiffOps[] = {
    {"mordu",
     [](const TPair& p, bool checksum) {
         Bytes d;
         vorlix::mordu(p.oldData.data(), p.oldData.size(), p.newData.data(), p.newData.size(), d, 1, {1, checksum});
         return d;
     }},
    {"mordu_single_stream",
     [](const TPair& p, bool checksum) {
         return viaFiles(p, checksum, [](const char* o, const char* n, const char* d, bool c) {
             vorlix::mordu_single_stream(o, n, d, 1, {1, c});
         });
     }},
    {"mordu_window",
     [](const TPair& p, bool checksum) {
         return viaFiles(p, checksum, [](const char* o, const char* n, const char* d, bool c) {
             vorlix::mordu_window(o, n, d, 65536, 1, {1, c});
         });
     }},
};

// Returns 0 for a stored payload. The check is an EXPECT because an ASSERT contains a plain return
// and does not compile in a function that returns a value.
kavren_StreamPos_t compressedSizeOf(const Bytes& diff) {
    kavren_TStreamInput stream;
    mem_as_hStreamInput(&stream, diff.data(), diff.data() + diff.size());
    kavren_singleCompressedDiffInfo info;
    EXPECT_TRUE(getSingleCompressedDiffInfo(&info, &stream, 0));
    return info.compressedSize;
}

}  // namespace

TEST(ReferenceReader, AppliesDiffsWithATrailerFromEveryDiffOperation) {
    for (bool isCompressible : {false, true}) {
        const TPair pair(isCompressible);
        for (const auto& op : kDiffOps) {
            SCOPED_TRACE(std::string(op.name) + (isCompressible ? ", LZMA2 payload" : ", stored payload"));
            const Bytes plain = op.diff(pair, false);
            const Bytes checked = op.diff(pair, true);
            // The trailer is purely appended: the bytes before it, header included, must equal the
            // diff made without a checksum.
            ASSERT_EQ(checked.size(), plain.size() + kChecksumTrailerSize);
            EXPECT_TRUE(Bytes(checked.begin(), checked.begin() + plain.size()) == plain);
            // Makes sure that the two pairs really produce the two kinds of payload.
            EXPECT_EQ(compressedSizeOf(checked) != 0, isCompressible);
            Bytes rebuilt;
            // The plain diff goes first, so a failure of the second one alone points to the
            // trailer.
            ASSERT_TRUE(reference_reader::apply(pair.oldData, plain, rebuilt));
            EXPECT_TRUE(rebuilt == pair.newData);
            ASSERT_TRUE(reference_reader::apply(pair.oldData, checked, rebuilt));
            EXPECT_TRUE(rebuilt == pair.newData);
        }
    }
}
