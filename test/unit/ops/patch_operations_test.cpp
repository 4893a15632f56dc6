// The three patch operations: results, every message, the limits (inclusive), the bound on LZMA2
// dictionaries, and that a failing file operation leaves no temporary file and an existing target
// as it was.
#include <gtest/gtest.h>

#include <stdexcept>

#include "hostile_diffs.h"
#include "operation_error.h"
#include "operations.h"
#include "patch/diff_info.h"
#include "patch_test_support.h"
#include "temp_dir.h"
#include "thrown_message.h"

using namespace patch_test;
using vorlix::KavrenLimits;

namespace {

const Bytes kOld = bytesOf("ABCDEFGH");
const Bytes kNew = bytesOf("ABCDxyEFGH");
// Each cover is old position, new position and length: "ABCD" is copied from 0 to 0 and "EFGH"
// from old 4 to new 6. The bytes "xy" at new positions 4 and 5 lie in no cover, so the diff has to
// carry them.
const std::vector<kavren_TCover> kCovers = {{0, 0, 4}, {4, 6, 4}};
// The first number bounds the output (2 GiB here), the second the working memory (256 MiB).
// kNoLimits sets both to the largest 64-bit value, so that a huge declared size gets past the
// limit checks and meets the ones behind them.
const KavrenLimits kDefaultLimits = {(uint64_t)1 << 31, 268435456};
const KavrenLimits kNoLimits = {~(uint64_t)0, ~(uint64_t)0};

// A patch of old data by a diff under limits, and the message it ends with ("" for success).
struct TPatchCase {
    const char* name;
    Bytes oldData;
    Bytes diff;
    KavrenLimits limits;
    // Compared as a whole, not searched for, so a message reworded in an operation has to be
    // changed here too.
    std::string message;
};

// Built from the iterator range, so zero bytes inside a diff survive on the way to writeFile and
// in comparisons with readFile.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The buffer is handed to out_new whether the patch succeeded or not, because thrownMessage turns
// the exception into a return value. Callers that are after the message alone leave out_new null.
std::string kavrenMessage(const Bytes& oldData, const Bytes& diff, const KavrenLimits& limits,
                          Bytes* out_new = nullptr) {
    Bytes out;
    const std::string message =
        thrownMessage([&] { vorlix::kavren(oldData.data(), oldData.size(), diff.data(), diff.size(), out, limits); });
    if (out_new) *out_new = out;
    return message;
}

// A header whose step memory size is far beyond anything allocatable but still passes the header
// rules (newDataSize and uncompressedSize are as large).
Bytes hugeStepMemDiff(kavren_StreamPos_t stepMemSize, kavren_StreamPos_t oldSize) {
    // After the tag and a zero byte come six packed numbers: new size, old size, cover count, step
    // memory size, uncompressed size and a compressed size of 0. No payload follows. oldSize has
    // to be the real length of the old file, since a mismatch is refused for itself.
    Bytes d = bytesOf("MORDUSF20&");
    d.push_back(0);
    for (kavren_StreamPos_t v :
         {stepMemSize, oldSize, (kavren_StreamPos_t)1, stepMemSize, stepMemSize, (kavren_StreamPos_t)0})
        packUInt(d, v);
    return d;
}

TEST(PatchOperations, KavrenPatchesAndChecksTheLimits) {
    const Bytes diff = makeSingleDiff(kOld, kNew, kCovers);
    kavren_singleCompressedDiffInfo info;
    MemInput in(diff);
    // The step memory size is read back from the finished diff, not written down as a number, so
    // the cases below sit exactly on the limit and one below it whatever size makeSingleDiff
    // declares.
    ASSERT_TRUE(getSingleCompressedDiffInfo(&info, &in.stream, 0));
    Bytes out;
    EXPECT_EQ(kavrenMessage(kOld, diff, kDefaultLimits, &out), "");
    EXPECT_EQ(out, kNew);
    SingleDiffOptions lzma2;
    lzma2.typeName = "lzma2";
    lzma2.compress = lzma2Compress;
    // 500 equal bytes between the covers give LZMA2 something to shrink. The new data is 508 bytes
    // long, so its second cover starts at 504.
    const Bytes longNew = bytesOf("ABCD" + std::string(500, 'x') + "EFGH");
    const Bytes compressed = makeSingleDiff(kOld, longNew, {{0, 0, 4}, {4, 504, 4}}, lzma2);
    kavren_singleCompressedDiffInfo compressedInfo;
    MemInput compressedIn(compressed);
    ASSERT_TRUE(getSingleCompressedDiffInfo(&compressedInfo, &compressedIn.stream, 0));
    // A compressedSize of 0 means a stored payload. Without this check the cases called compressed
    // could pass without a decoder being needed.
    ASSERT_GT(compressedInfo.compressedSize, 0u);
    EXPECT_EQ(kavrenMessage(kOld, compressed, kDefaultLimits, &out), "");
    EXPECT_EQ(out, longNew);

    const std::string kOutputLimit = "declared new data size exceeds maxOutputBytes limit.";
    const std::string kStepMemory = "declared stepMemSize exceeds maxWorkingMemoryBytes limit.";
    // Without its last byte the diff still has a whole header, so it fails in the patching itself
    // and not in the header check; the table expects a different message for each.
    Bytes cut = diff;
    cut.pop_back();
    // The new size is 10, so a limit of 10 passes and 9 is refused. The compressed pair allows
    // exactly the 508 bytes of longNew, which leaves the working memory as the one thing that
    // decides.
    const TPatchCase cases[] = {
        {"maxOutputBytes equal to the new size", kOld, diff, {10, 268435456}, ""},
        {"maxOutputBytes one below", kOld, diff, {9, 268435456}, kOutputLimit},
        // maxWorkingMemoryBytes bounds the step memory the diff declares, stored or compressed.
        {"maxWorkingMemoryBytes equal to stepMemSize", kOld, diff, {10, info.stepMemSize}, ""},
        {"maxWorkingMemoryBytes one below stepMemSize", kOld, diff, {10, info.stepMemSize - 1}, kStepMemory},
        {"compressed, maxWorkingMemoryBytes equal to stepMemSize",
         kOld,
         compressed,
         {longNew.size(), compressedInfo.stepMemSize},
         ""},
        {"compressed, maxWorkingMemoryBytes one below stepMemSize",
         kOld,
         compressed,
         {longNew.size(), compressedInfo.stepMemSize - 1},
         kStepMemory},
        {"both limits exceeded: the output's is checked first", kOld, diff, {9, 1}, kOutputLimit},
        {"old one byte shorter", bytesOf("ABCDEFG"), diff, kDefaultLimits, "Old data size mismatch!"},
        {"a compressed diff", kOld, makeCompressedDiff(kOld, kNew, kCovers), kDefaultLimits,
         "getSingleCompressedDiffInfo_mem() failed, invalid diff data!"},
        {"header cut short", kOld, Bytes(diff.begin(), diff.begin() + 14), kDefaultLimits,
         "getSingleCompressedDiffInfo_mem() failed, invalid diff data!"},
        {"body cut short", kOld, cut, kDefaultLimits, "patch_single_stream_mem() failed!"},
        {"another compression type, handed to the LZMA2 decoder", kOld,
         [&] {
             // The type name alone does not make kavren refuse a diff. The payload made by
             // XorPlugin reaches the decoder and fails there, so the message is that of a failed
             // patch and says nothing of the type.
             SingleDiffOptions other;
             other.typeName = "zstd";
             other.compress = XorPlugin::compress;
             return makeSingleDiff(kOld, longNew, {{0, 0, 4}, {4, 504, 4}}, other);
         }(),
         kDefaultLimits, "patch_single_stream_mem() failed!"},
    };
    for (const TPatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kavrenMessage(c.oldData, c.diff, c.limits), c.message);
    }
}

// Lets the same checks run on kavren_single_stream and kavren_stream. Default arguments are not
// part of a function type, so calls through this pointer must spell out the last two parameters,
// which a direct call can leave out.
typedef void (*FilePatchOp)(const char*, const char*, const char*, const KavrenLimits&, kavren_TCallControl*,
                            vorlix::TempOutputFile*);

// Files of one test: old, diff and an existing target in a fresh directory.
struct PatchFiles {
    // The body runs after the members below are initialised, so the paths are ready here. The
    // target starts with text that no patch in these tests produces, which tells an untouched
    // target from a replaced one.
    PatchFiles(const Bytes& oldData, const Bytes& diff) {
        writeFile(oldPath, str(oldData));
        writeFile(diffPath, str(diff));
        writeFile(outPath, "previous target");
    }
    // Runs op and returns its message; a failure must leave the directory as it was.
    std::string run(FilePatchOp op, const KavrenLimits& limits) {
        // Listed before op runs, so that a leftover temporary file shows up as a difference
        // whatever its name is. The listing cannot show a target that was overwritten, hence the
        // look at its content as well. The output of a successful run is left to the caller to
        // check.
        const std::vector<std::string> before = dir.list();
        const std::string message =
            thrownMessage([&] { op(oldPath.c_str(), diffPath.c_str(), outPath.c_str(), limits, nullptr, nullptr); });
        if (!message.empty()) {
            EXPECT_EQ(dir.list(), before) << message;
            EXPECT_EQ(readFile(outPath), "previous target") << message;
        }
        return message;
    }
    // Must stay declared before the paths: members are initialised in the order of their
    // declaration, and the paths are made by calling dir.file.
    TempDir dir;
    std::string oldPath = dir.file("old"), diffPath = dir.file("diff"), outPath = dir.file("out");
};

TEST(PatchOperations, KavrenSingleStreamPatchesFilesAndFailsCleanly) {
    const Bytes diff = makeSingleDiff(kOld, kNew, kCovers);
    {
        // The target already exists, so success means that it was replaced. Exactly three names
        // afterwards show that the temporary file is gone on this path too.
        PatchFiles files(kOld, diff);
        EXPECT_EQ(files.run(vorlix::kavren_single_stream, kDefaultLimits), "");
        EXPECT_EQ(readFile(files.outPath), str(kNew));
        EXPECT_EQ(files.dir.list(), (std::vector<std::string>{"diff", "old", "out"}));
    }
    Bytes cut = diff;
    cut.pop_back();
    // Where kavren has separate messages for a wrong old size and an invalid header, this
    // operation reports one general failure. The last two cases need kNoLimits to get past the
    // limits: ~0 - 16383 is 2^64 - 16384, which is refused as not representable, while 2^63 gets
    // as far as the allocation and fails there.
    const TPatchCase cases[] = {
        {"old file of the wrong size", bytesOf("ABCDEFGHI"), diff, kDefaultLimits, "patch_single_stream() failed!"},
        {"not a single compressed diff", kOld, makeCompressedDiff(kOld, kNew, kCovers), kDefaultLimits,
         "patch_single_stream() failed!"},
        {"body cut short", kOld, cut, kDefaultLimits, "patch_single_stream() failed!"},
        {"maxOutputBytes one below",
         kOld,
         diff,
         {9, 268435456},
         "declared new data size exceeds maxOutputBytes limit."},
        {"maxWorkingMemoryBytes below stepMemSize",
         kOld,
         diff,
         {10, 1},
         "declared stepMemSize exceeds maxWorkingMemoryBytes limit."},
        {"stepMemSize of 2^64 - 16384", kOld, hugeStepMemDiff(~(kavren_StreamPos_t)0 - 16383, 8), kNoLimits,
         "declared stepMemSize is not representable."},
        {"stepMemSize of 2^63", kOld, hugeStepMemDiff((kavren_StreamPos_t)1 << 63, 8), kNoLimits,
         "allocate patch working memory failed."},
    };
    for (const TPatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so a target replaced by one cannot affect the next.
        PatchFiles files(c.oldData, c.diff);
        EXPECT_EQ(files.run(vorlix::kavren_single_stream, c.limits), c.message);
    }
}

TEST(PatchOperations, KavrenStreamChecksTheHeaderBeforeAnyTemporaryFile) {
    CompressedDiffOptions lzma2;
    lzma2.typeName = "lzma2";
    lzma2.compress = lzma2Compress;
    const Bytes longNew = bytesOf("ABCD" + std::string(500, 'x') + "EFGH");
    const Bytes diff = makeCompressedDiff(kOld, longNew, {{0, 0, 4}, {4, 504, 4}}, lzma2);
    kavren_compressedDiffInfo info;
    MemInput in(diff);
    ASSERT_TRUE(getCompressedDiffInfo(&info, &in.stream));
    ASSERT_GT(info.compressedCount, 0);
    {
        // The output limit is exactly the 508 bytes of longNew, which shows that it is inclusive
        // in this operation too.
        PatchFiles files(kOld, diff);
        EXPECT_EQ(files.run(vorlix::kavren_stream, {longNew.size(), 1048576}), "");
        EXPECT_EQ(readFile(files.outPath), str(longNew));
    }
    {
        // The same data with every section stored plain still names "lzma2" and patches.
        CompressedDiffOptions plain;
        // No compress function is set, so the sections stay plain. The name is still needed: a
        // diff that declares no type is refused, as a case below expects.
        plain.typeName = "lzma2";
        PatchFiles files(kOld, makeCompressedDiff(kOld, kNew, kCovers, plain));
        EXPECT_EQ(files.run(vorlix::kavren_stream, kDefaultLimits), "");
        EXPECT_EQ(readFile(files.outPath), str(kNew));
    }
    // A property byte above 40 at the start of the compressed new-bytes section: the decoder refuses it.
    kavren_TDiffZHead head;
    ASSERT_TRUE(read_diffz_head(&info, &head, &in.stream));
    // With a stored size of 0 the index below would be corrupt.size(), one past the end.
    ASSERT_GT(head.newDataDiffStoredSize, 0u);
    Bytes corrupt = diff;
    // The new-bytes section comes last, so its first byte is found by counting back from the end:
    // 30 stored bytes in a diff of 100 would put it at index 70. Only the copy is changed, as the
    // other cases need diff intact.
    corrupt[corrupt.size() - head.newDataDiffStoredSize] = 0xFF;
    const TPatchCase cases[] = {
        {"a single compressed diff", kOld, makeSingleDiff(kOld, kNew, kCovers), kDefaultLimits,
         "getCompressedDiffInfo() failed, invalid diff data!"},
        {"old one byte longer", bytesOf("ABCDEFGHI"), diff, kDefaultLimits, "Old data size mismatch!"},
        {"no compression type declared", kOld, makeCompressedDiff(kOld, kNew, kCovers), kDefaultLimits,
         "Unsupported diff compress type."},
        {"maxOutputBytes one below",
         kOld,
         diff,
         {longNew.size() - 1, 268435456},
         "declared new data size exceeds maxOutputBytes limit."},
        // Not consulted but for the bound on dictionaries, which vorlix's diffs stay within.
        {"maxWorkingMemoryBytes of 1", kOld, diff, {longNew.size(), 1}, ""},
        {"corrupt compressed section", kOld, corrupt, kDefaultLimits, "patch_decompress() failed!"},
        {"diff cut short", kOld, Bytes(diff.begin(), diff.end() - 1), kDefaultLimits, "patch_decompress() failed!"},
    };
    for (const TPatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        PatchFiles files(c.oldData, c.diff);
        EXPECT_EQ(files.run(vorlix::kavren_stream, c.limits), c.message);
    }
}

// An LZMA2 dictionary is bounded on its own: by the larger of 8 MiB and maxWorkingMemoryBytes, and
// by the plain size it decodes. The hostile diffs name the largest dictionary (4 GiB): the single
// compressed one has 12 MiB of payload, the compressed one a new-bytes section of 1 MiB.
TEST(PatchOperations, DictionaryLargerThan8MiBAndTheLimitIsRefused) {
    const std::string kDictionary = "LZMA2 dictionary exceeds the larger of 8 MiB and maxWorkingMemoryBytes.";
    const hostile::THostileCase single = hostile::largestDictionary(true, hostile::Format::single);
    const hostile::THostileCase compressed = hostile::largestDictionary(true, hostile::Format::compressed);
    const hostile::THostileCase huge = hostile::largestDictionary(false, hostile::Format::compressed);
    const uint64_t kMiB = hostile::kMiB;
    struct Case {
        const char* name;
        // A reference, so that the diffs are not copied into the table; the three objects above
        // must outlive it.
        const hostile::THostileCase& hostile;
        uint64_t maxWorkingMemoryBytes;
        // For the compressed diffs the first message stays empty and is not looked at, because
        // kavren is not run on them.
        std::string message;  // of kavren, then of the file patchers (patch_single_stream() or patch_decompress())
        std::string fileMessage;
    };
    // What counts is the smaller of the declared 4 GiB and the plain size. For the single diff
    // that is 12 MiB: a limit of 1 MiB leaves the bound at 8 MiB and 12 MiB - 1 is one byte short,
    // so both refuse it. 1 MiB of plain data stays below 8 MiB even with a limit of 1, while 1.5
    // GiB is more than 256 MiB.
    const Case cases[] = {
        {"12 MiB, limit 1 MiB", single, kMiB, kDictionary, kDictionary},
        {"12 MiB, limit one below it", single, 12 * kMiB - 1, kDictionary, kDictionary},
        // Past the dictionary, the diff's empty steps are found out.
        {"12 MiB, limit equal to it", single, 12 * kMiB, "patch_single_stream_mem() failed!",
         "patch_single_stream() failed!"},
        {"compressed, 1 MiB of plain data, limit 1", compressed, 1, "", ""},
        {"compressed, 1.5 GiB of plain data, default limit", huge, 256 * kMiB, "", kDictionary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 2 GiB of output is more than the 1.5 GiB of the largest case, so the output limit does
        // not get in before the dictionary check.
        const KavrenLimits limits = {2 * hostile::kGiB, c.maxWorkingMemoryBytes};
        if (c.hostile.format == hostile::Format::single) {
            EXPECT_EQ(kavrenMessage({}, c.hostile.diff, limits), c.message);
            PatchFiles files({}, c.hostile.diff);
            EXPECT_EQ(files.run(vorlix::kavren_single_stream, limits), c.fileMessage);
        } else {
            PatchFiles files({}, c.hostile.diff);
            EXPECT_EQ(files.run(vorlix::kavren_stream, limits), c.fileMessage);
            // Of the compressed cases, the one with 1 MiB of plain data succeeds, and its new data
            // is all zero bytes.
            if (c.fileMessage.empty()) {
                EXPECT_EQ(readFile(files.outPath), std::string(kMiB, '\0'));
            }
        }
    }
    // The refusal's code and reason.
    try {
        // thrownMessage hands back just the text, so the exception is caught here by its own type
        // to reach its details. ADD_FAILURE keeps the test from passing when nothing is thrown.
        Bytes out;
        vorlix::kavren(nullptr, 0, single.diff.data(), single.diff.size(), out, {kMiB, kMiB});
        ADD_FAILURE() << "patched";
    } catch (const vorlix::TOperationError& e) {
        EXPECT_EQ(e.details().code, "ERR_VORLIX_DICTIONARY_LIMIT");
        EXPECT_EQ(e.details().reason, "decoder_memory_limit");
    }
}

TEST(PatchOperations, FileFrameMessages) {
    // Both operations get a single compressed diff. For kavren_stream that is the wrong kind, but
    // the path and open errors come before the header is judged.
    for (FilePatchOp op : {vorlix::kavren_single_stream, vorlix::kavren_stream}) {
        PatchFiles files(kOld, makeSingleDiff(kOld, kNew, kCovers));
        const char* old = files.oldPath.c_str();
        const char* diff = files.diffPath.c_str();
        const std::string missing = files.dir.file("missing");
        EXPECT_EQ(thrownMessage([&] { op(nullptr, diff, "x", kDefaultLimits, nullptr, nullptr); }),
                  "Invalid file path.");
        EXPECT_EQ(thrownMessage([&] { op(old, diff, nullptr, kDefaultLimits, nullptr, nullptr); }),
                  "Invalid file path.");
        EXPECT_EQ(
            thrownMessage([&] { op(missing.c_str(), diff, files.outPath.c_str(), kDefaultLimits, nullptr, nullptr); }),
            "open old file failed.");
        EXPECT_EQ(
            thrownMessage([&] { op(old, missing.c_str(), files.outPath.c_str(), kDefaultLimits, nullptr, nullptr); }),
            "open diff file failed.");
        EXPECT_EQ(files.dir.list(), (std::vector<std::string>{"diff", "old", "out"}));
    }
    // Past the header checks, the temporary file's own errors surface.
    PatchFiles files(kOld, makeSingleDiff(kOld, kNew, kCovers));
    // The diff is valid for kavren_single_stream, so the call gets as far as creating its
    // temporary file. The end of the message is the system's text for ENOENT.
    const std::string inMissingDir = files.dir.file("no/such/dir/out");
    EXPECT_EQ(thrownMessage([&] {
                  vorlix::kavren_single_stream(files.oldPath.c_str(), files.diffPath.c_str(), inMissingDir.c_str(),
                                               kDefaultLimits);
              }),
              "create temp output file failed: No such file or directory");
    // An empty target path is refused with the same message as a null one.
    EXPECT_EQ(thrownMessage([&] {
                  vorlix::kavren_single_stream(files.oldPath.c_str(), files.diffPath.c_str(), "", kDefaultLimits);
              }),
              "Invalid file path.");
}

}  // namespace
