// The diff operations and the window pipeline behind mordu_window: a stored payload loses exactly
// its type name in both the memory and the file form, the file frame's failures in their order and
// without traces, and the window widening, the search in one window and the whole pipeline on
// small inputs whose covers are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "compress_plugin_demo.h"
#include "diff/diff.h"
#include "diff/window_cover_search.h"
#include "mem_buf.h"
#include "operations.h"
#include "patch_test_support.h"
#include "temp_dir.h"
#include "thrown_message.h"
#include "window_test_util.h"

namespace {

using namespace patch_test;
using namespace mordu_private;

// The range constructor keeps zero bytes, so a header that ends its type name with '\0' can be
// compared in full.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}
// Takes the half-open range [from, to). The caller must keep from <= to <= b.size(), since nothing
// is checked here.
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Text-like, compressible bytes.
Bytes textBytes(size_t size, uint32_t seed) {
    // Each step adds a word and a number below 50, at least 5 characters ("old 0"). The bytes of r
    // pick both, so the same size and seed give the same text. With size 0 the loop never runs,
    // and r[i % size] is not reached.
    static const char* const kWords[] = {"cover ", "window ", "old ", "new ", "step ", "patch ", "diff "};
    const Bytes r = randomBytes(size, seed);
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += kWords[r[i % size] % 7] + std::to_string(r[(i + 1) % size] % 50);
    // The last step may overshoot, so the text is cut to exactly size bytes, possibly in the
    // middle of a word.
    s.resize(size);
    return bytesOf(s);
}

// ---- the diffs the operations hand out ----

// A single compressed diff operation, and what its writer alone makes of the same data, with the
// operation's settings, before the header is tidied.
struct SingleDiffOperation {
    const char* name;
    // run gives the bytes the public operation produces. The directory is there for the file
    // operations, and the memory form ignores it.
    std::function<Bytes(const TempDir&, const Bytes& oldData, const Bytes& newData)> run;
    // The inputs come in the writer's order, new before old, the reverse of run. With both of one
    // stream type, swapping them would compile and build the diff the other way round.
    std::function<void(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                       const kavren_TStreamOutput* out, const mordu_TCompress* plugin)>
        write;
};

// Puts a file operation behind the same bytes-in, bytes-out form as the memory one. The names are
// fixed, so a second run in the same directory overwrites the inputs and goes to a target that
// already exists.
Bytes runFileOperation(const TempDir& dir, const Bytes& oldData, const Bytes& newData,
                       const std::function<void(const char*, const char*, const char*)>& op) {
    writeFile(dir.file("old"), str(oldData));
    writeFile(dir.file("new"), str(newData));
    op(dir.file("old").c_str(), dir.file("new").c_str(), dir.file("diff").c_str());
    return bytesOf(readFile(dir.file("diff")));
}

// The settings in each write must equal those its operation uses, because the test compares the
// two outputs byte for byte. A changed setting on one side has to be repeated on the other.
const SingleDiffOperation kSingleDiffOperations[] = {
    {"mordu",
     [](const TempDir&, const Bytes& oldData, const Bytes& newData) {
         Bytes diff;
         vorlix::mordu(oldData.data(), oldData.size(), newData.data(), newData.size(), diff, 1);
         return diff;
     },
     [](const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData, const kavren_TStreamOutput* out,
        const mordu_TCompress* plugin) {
         // The memory writer needs plain pointers, so this row takes streamHandle as the start of
         // one block of streamSize bytes. That holds for the MemInput streams writerOutput passes,
         // not for a stream in general.
         const kavren_byte* n = (const kavren_byte*)newData->streamHandle;
         const kavren_byte* o = (const kavren_byte*)oldData->streamHandle;
         create_single_compressed_diff(n, n + newData->streamSize, o, o + oldData->streamSize, out, plugin, 262144,
                                       kDiffMinCoverScore, false, 1);
     }},
    {"mordu_single_stream",
     [](const TempDir& dir, const Bytes& oldData, const Bytes& newData) {
         return runFileOperation(dir, oldData, newData, [](const char* o, const char* n, const char* d) {
             vorlix::mordu_single_stream(o, n, d, 1);
         });
     },
     [](const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData, const kavren_TStreamOutput* out,
        const mordu_TCompress* plugin) {
         create_single_compressed_diff_stream(newData, oldData, out, plugin, 262144, 64, nullptr);
     }},
    {"mordu_window",
     [](const TempDir& dir, const Bytes& oldData, const Bytes& newData) {
         return runFileOperation(dir, oldData, newData, [](const char* o, const char* n, const char* d) {
             // Here the window size is 0, while the writer below is given 2097152 outright, so the
             // comparison also pins the value the default stands for.
             vorlix::mordu_window(o, n, d, 0, 1);  // the default window: long covers seed the search
         });
     },
     [](const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData, const kavren_TStreamOutput* out,
        const mordu_TCompress* plugin) {
         create_single_compressed_diff_window(newData, oldData, out, plugin, 262144, 2097152, 0, 16384, 64, 1024,
                                              kDiffMinCoverScore, false, nullptr, true);
     }},
};

// compress is obtained from the local plugin, and the streams refer to the local vectors, so all
// of them have to stay alive until write returns. The level and dictionary constants must be those
// of the operations, or compressed payloads would differ.
Bytes writerOutput(const SingleDiffOperation& op, const Bytes& oldData, const Bytes& newData) {
    Lzma2CompressPlugin plugin;
    const mordu_TCompress* compress = Lzma2CompressPlugin_init(&plugin, kLzma2CompressLevel, kLzma2DictSize, 1);
    MemInput oldIn(oldData), newIn(newData);
    Bytes diff;
    TVectorAsStreamOutput out(diff);
    op.write(&newIn.stream, &oldIn.stream, &out, compress);
    return diff;
}

kavren_singleCompressedDiffInfo singleInfo(const Bytes& diff) {
    kavren_singleCompressedDiffInfo info;
    MemInput in(diff);
    // An ASSERT_ macro returns without a value and so cannot stand in a function that returns
    // info. EXPECT_TRUE records the failure and goes on.
    EXPECT_TRUE(getSingleCompressedDiffInfo(&info, &in.stream, 0));
    return info;
}

TEST(DiffOperations, AStoredPayloadLosesExactlyItsTypeNameAndACompressedOneKeepsIt) {
    // 80000 bytes: random up to 50000, text after that. The slices below depend on this split, one
    // lying in the text and the other in the random part.
    const Bytes oldData = concat({randomBytes(50000, 1), textBytes(30000, 2)});
    // More than the 64 KiB the file form moves at a time, and not a multiple of it.
    const Bytes incompressible = concat({randomBytes(150000, 3), slice(oldData, 60000, 80000), randomBytes(33, 4)});
    // The 100000 text bytes come from another seed than the old text, which leaves the compressor
    // something to shrink. The slice of old data gives the diff a long match as well.
    const Bytes compressible = concat({textBytes(100000, 5), slice(oldData, 10000, 40000)});
    for (const SingleDiffOperation& op : kSingleDiffOperations) {
        SCOPED_TRACE(op.name);
        TempDir dir;
        // The incompressible input is 150000 + 20000 + 33 = 170033 bytes, two blocks of 65536 and
        // a rest of 38961. Its text part is copied from the old data, so it need not be stored
        // again.
        const Bytes stored = writerOutput(op, oldData, incompressible);
        // A compressedSize of 0 marks a stored payload. If the compressor had gained anything
        // here, the expectations below would be about the wrong case, hence the ASSERT.
        ASSERT_EQ(singleInfo(stored).compressedSize, 0u);
        // "MORDUSF20&" takes bytes 0 to 9, "lzma2" 10 to 14 and the terminator 15. The '\0' is
        // added by hand because a std::string built from a literal stops before it.
        ASSERT_EQ(str(slice(stored, 0, 16)), std::string("MORDUSF20&lzma2") + '\0');
        Bytes withoutName = stored;
        // Erases [10, 15), the five letters of the name. The '&' before it and the terminator
        // after it remain, so the header reads as one with an empty type.
        withoutName.erase(withoutName.begin() + 10, withoutName.begin() + 15);
        const Bytes diff = op.run(dir, oldData, incompressible);
        EXPECT_EQ(diff.size(), stored.size() - 5);
        // Compared inside EXPECT_TRUE so that a failure does not print two buffers of many
        // kilobytes. The size check above already tells how far off the result is.
        EXPECT_TRUE(diff == withoutName);
        EXPECT_STREQ(singleInfo(diff).compressType, "");
        Bytes patched;
        // Equal bytes alone would not show that a header without a name is still readable, so the
        // diff is applied too.
        EXPECT_TRUE(patchSingle(oldData, diff, patched) && patched == incompressible);

        const Bytes compressed = writerOutput(op, oldData, compressible);
        ASSERT_GT(singleInfo(compressed).compressedSize, 0u);
        // With a payload that really is compressed, the name is needed to choose a decompressor,
        // so the output must equal the writer's untouched.
        EXPECT_TRUE(op.run(dir, oldData, compressible) == compressed);
    }
}

// ---- the frame of the file diff operations ----

typedef std::function<void(const char* oldPath, const char* newPath, const char* outDiffPath, size_t threads)>
    FileDiffOp;

struct FileDiffOperation {
    const char* name;
    FileDiffOp run;
};

// The lambdas bring the operations to one signature and leave their optional arguments at the
// defaults. mordu_window has its window size before the thread count, so it gets an extra 0 there.
const FileDiffOperation kFileDiffOperations[] = {
    {"mordu_single_stream",
     [](const char* o, const char* n, const char* d, size_t t) { vorlix::mordu_single_stream(o, n, d, t); }},
    {"mordu_stream", [](const char* o, const char* n, const char* d, size_t t) { vorlix::mordu_stream(o, n, d, t); }},
    {"mordu_window",
     [](const char* o, const char* n, const char* d, size_t t) { vorlix::mordu_window(o, n, d, 0, t); }},
};

TEST(DiffOperations, FileFrameFailsInOrderAndLeavesNothingBehind) {
    const std::string kInvalidPath = "Invalid file path.";
    const std::string kThreads = "compressionThreads must be 1 or 2.";
    for (const FileDiffOperation& op : kFileDiffOperations) {
        SCOPED_TRACE(op.name);
        TempDir dir;
        writeFile(dir.file("old"), "old data, old data, old data");
        writeFile(dir.file("new"), "new data, old data, old data");
        writeFile(dir.file("out"), "previous target");
        // The cases below keep c_str() pointers into these strings, which therefore have to be
        // named variables that outlive the table.
        const std::string oldPath = dir.file("old"), newPath = dir.file("new"), out = dir.file("out");
        const std::string missing = dir.file("missing"), inMissingDir = dir.file("no/such/dir/out");
        struct Case {
            const char* name;
            // Plain pointers rather than strings, because a null path and an empty one are
            // separate cases.
            const char* oldPath;
            const char* newPath;
            const char* out;
            size_t threads;
            std::string message;
        };
        // Rows with two mistakes fix the order of the checks by the message that wins. A null
        // output with 3 threads reports the path, a missing old file with 3 threads reports the
        // threads, and a missing input with an impossible output reports the input.
        const Case cases[] = {
            {"no old path", nullptr, newPath.c_str(), out.c_str(), 1, kInvalidPath},
            {"no new path", oldPath.c_str(), nullptr, out.c_str(), 1, kInvalidPath},
            {"no output path, before the thread count", oldPath.c_str(), newPath.c_str(), nullptr, 3, kInvalidPath},
            {"three threads, before the files", missing.c_str(), newPath.c_str(), out.c_str(), 3, kThreads},
            {"no threads", oldPath.c_str(), newPath.c_str(), out.c_str(), 0, kThreads},
            {"missing old file, before the output", missing.c_str(), newPath.c_str(), inMissingDir.c_str(), 1,
             "open old file failed."},
            {"missing new file, before the output", oldPath.c_str(), missing.c_str(), inMissingDir.c_str(), 1,
             "open new file failed."},
            {"output in a missing directory", oldPath.c_str(), newPath.c_str(), inMissingDir.c_str(), 1,
             "create temp output file failed: No such file or directory"},
            {"empty output path", oldPath.c_str(), newPath.c_str(), "", 1, kInvalidPath},
        };
        // Taken once, before the first case. Comparing with it after each failure shows both that
        // no temporary file stayed and that no input or target vanished.
        const std::vector<std::string> before = dir.list();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(thrownMessage([&] { op.run(c.oldPath, c.newPath, c.out, c.threads); }), c.message);
            EXPECT_EQ(dir.list(), before);
            // The list holds names alone, so a target truncated or half written by a failed run
            // would show up here and not above.
            EXPECT_EQ(readFile(out), "previous target");
        }
        // Success replaces the target, and only the target.
        EXPECT_EQ(thrownMessage([&] { op.run(oldPath.c_str(), newPath.c_str(), out.c_str(), 2); }), "");
        EXPECT_EQ(dir.list(), before);
        // Each operation's output begins with these five characters, so one check serves all the
        // rows, and it tells the new content from "previous target".
        EXPECT_EQ(readFile(out).compare(0, 5, "MORDU"), 0);
    }
}

TEST(DiffOperations, RefusalsBeforeAnyWork) {
    const Bytes data = bytesOf("some data");
    Bytes diff;
    // The values just outside the accepted 1 and 2.
    for (uint64_t threads : {0, 3}) {
        EXPECT_EQ(
            thrownMessage([&] { vorlix::mordu(data.data(), data.size(), data.data(), data.size(), diff, threads); }),
            "compressionThreads must be 1 or 2.");
    }
    // This is the limit of the separate search thread option, not of compressionThreads. It is
    // asked for at run time, so the expected text is built from it.
    const std::string kThreads = "threads must be from 1 to " + std::to_string(vorlix::maxThreadCount()) + ".";
    // The cast gives both list elements one type, which the range-for over a braced list needs.
    for (size_t threads : {(size_t)0, vorlix::maxThreadCount() + 1}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(thrownMessage(
                      [&] { vorlix::mordu(data.data(), data.size(), data.data(), data.size(), diff, 1, {threads}); }),
                  kThreads);
        // The test creates no files under these relative names. Getting the thread message rather
        // than an open failure shows that the count is checked first.
        EXPECT_EQ(thrownMessage([&] { vorlix::mordu_stream("old", "new", "out", 1, {threads}); }), kThreads);
    }
    // Window sizes 1 to 63 leave no segment size; they are refused with valid files, and nothing is made.
    TempDir dir;
    writeFile(dir.file("old"), str(randomBytes(5000, 7)));
    writeFile(dir.file("new"), str(randomBytes(5000, 7)));
    for (size_t windowSize : {1, 2, 63}) {
        SCOPED_TRACE(windowSize);
        EXPECT_EQ(thrownMessage([&] {
                      vorlix::mordu_window(dir.file("old").c_str(), dir.file("new").c_str(), dir.file("out").c_str(),
                                           windowSize, 1);
                  }),
                  "windowSize must be 0 (the default) or at least 64.");
        // "out" must not appear: the refusal comes without a target or a temporary file.
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"new", "old"}));
    }
    // 64 is the smallest explicit size that passes. This run leaves "out" in the directory, which
    // the last listing accounts for.
    EXPECT_EQ(thrownMessage([&] {
                  vorlix::mordu_window(dir.file("old").c_str(), dir.file("new").c_str(), dir.file("out").c_str(), 64,
                                       1);
              }),
              "");
    // A new file of more than 2^20 segments of the whole window is refused too, and leaves no temporary file.
    ASSERT_EQ(truncate(dir.file("new").c_str(), ((off_t)64 << 20) + 1), 0);  // sparse: no bytes are written
    // 2^20 segments of 64 bytes hold 67108864 bytes and the file has one more. Segments of 65
    // bytes would hold it, hence the 65 in the message. The name out2 keeps this run apart from
    // the "out" already made.
    EXPECT_EQ(thrownMessage([&] {
                  vorlix::mordu_window(dir.file("old").c_str(), dir.file("new").c_str(), dir.file("out2").c_str(), 64,
                                       1);
              }),
              "windowSize is too small for the new file: it must be at least 65 bytes.");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"new", "old", "out"}));
}

// ---- window matching ----

const kavren_StreamPos_t kNoLimit = ~(kavren_StreamPos_t)0;

TEST(WindowMatching, WideningStaysInsideTheDataTheWindowSizeAndTheGapToTheNextWindow) {
    struct Case {
        const char* name;
        std::vector<kavren_TWindow> windows;  // {oldPos, newPos, oldLength, newLength}
        // The sizes are given new before old, while a window lists its old side first.
        kavren_StreamPos_t newSize, oldSize, newWindowSize, oldWindowSize;
        std::vector<kavren_TWindow> expected;
    };
    // In "two windows" the old side of the first grows by (4096 - 2000) / 2 = 1048, from
    // 5000..7000 to 3952..8048, and is cut at 8000. The new gap 2000..2600 is split at 2300. For
    // the default window E is 2097152 / 16 = 131072, so the start moves from 4194304 to 4063232
    // and the length grows by 262144.
    const Case cases[] = {
        // E = 2048; the old side may grow by (4096 - 1000) / 2 only; both clamp at 0.
        {"near the start", {{1000, 500, 1000, 1000}}, 10000, 10000, kNoLimit, 4096, {{0, 0, 3548, 3548}}},
        {"at the ends of the data",
         {{9000, 9500, 1000, 500}},
         10000,
         10000,
         kNoLimit,
         4096,
         {{7452, 7452, 2548, 2548}}},
        // The first window's new range ends at the middle of the gap; the second starts right there.
        {"two windows",
         {{5000, 1000, 2000, 1000}, {100, 2600, 1000, 1000}},
         4000,
         8000,
         kNoLimit,
         4096,
         {{3952, 0, 4048, 2300}, {0, 2300, 2648, 1700}}},
        // The new window size bounds the new side too, and makes E its own 2048.
        {"a new window size", {{1000, 1000, 2000, 2000}}, 10000, 10000, 3000, 1 << 20, {{0, 500, 5048, 3000}}},
        // E is 2048 up to window sizes of 32783 and a sixteenth of the window above.
        {"window 32783", {{10000, 10000, 100, 100}}, 1 << 20, 1 << 20, kNoLimit, 32783, {{7952, 7952, 4196, 4196}}},
        {"window 32784", {{10000, 10000, 100, 100}}, 1 << 20, 1 << 20, kNoLimit, 32784, {{7951, 7951, 4198, 4198}}},
        {"the default window",
         {{1 << 22, 1 << 22, 1000, 1000}},
         1 << 23,
         1 << 23,
         kNoLimit,
         2097152,
         {{4063232, 4063232, 263144, 263144}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The widening works in place and the case is const, so it gets a copy.
        std::vector<kavren_TWindow> windows = c.windows;
        extenWindowsForMatch(windows, c.newSize, c.oldSize, c.newWindowSize, c.oldWindowSize);
        EXPECT_EQ(windows, c.expected);
    }
}

// Old data, and new data holding old[5000, 15000) at new position 3000 between random bytes.
struct OneCopy {
    // Members are initialised in the order they are declared, and newData slices oldData, so this
    // one has to stay first.
    Bytes oldData = randomBytes(20000, 11);
    Bytes newData = concat({randomBytes(3000, 12), slice(oldData, 5000, 15000), randomBytes(3000, 13)});
};

// The covers lie on one diagonal and cover new[begin, end) exactly, without gaps.
void expectDiagonalCoverage(const std::vector<kavren_TCover>& covers, kavren_StreamPos_t oldMinusNew,
                            kavren_StreamPos_t begin, kavren_StreamPos_t end) {
    // pos is the new position the next cover must start at. A gap, an overlap or covers out of
    // order all make the first comparison fail.
    kavren_StreamPos_t pos = begin;
    for (const kavren_TCover& c : covers) {
        EXPECT_EQ(c.newPos, pos) << c;
        // The subtraction is unsigned and wraps, so a diagonal below zero works as well, provided
        // the caller forms oldMinusNew in the same type.
        EXPECT_EQ(c.oldPos - c.newPos, oldMinusNew) << c;
        pos = c.newPos + c.length;
    }
    // Catches a run that stops early, including an empty list, which passes only when begin equals
    // end.
    EXPECT_EQ(pos, end);
}

TEST(WindowMatching, SearchInOneWindow) {
    const OneCopy data;
    // Old 4000..16000 and new 2000..14000: the copy at old 5000 and new 3000 with 1000 foreign
    // bytes on each side, so there is something to shrink away.
    const kavren_TWindow window = {4000, 2000, 12000, 12000};
    // Shared by the blocks on purpose: the exact comparisons further down would fail if a call
    // kept covers from the one before.
    std::vector<kavren_TCover> covers;
    {
        SCOPED_TRACE("no big covers: the in-memory search finds the copy; the window shrinks to it");
        MemInput oldIn(data.oldData), newIn(data.newData);
        kavren_TWindow w = window;
        get_match_covers_in_a_window(&newIn.stream, &oldIn.stream, w, {}, covers, 3, false, 1, true);
        EXPECT_EQ(covers, (std::vector<kavren_TCover>{{5000, 3000, 10000}}));
        EXPECT_EQ(w, (kavren_TWindow{5000, 3000, 10000, 10000}));
    }
    {
        SCOPED_TRACE("a big cover in the middle: it comes back with what the packed search found around it");
        MemInput oldIn(data.oldData), newIn(data.newData);
        kavren_TWindow w = window;
        // The big cover spans new 5000..11000. The search has to add 3000..5000 and 11000..13000,
        // on the same old minus new of 2000. How those ends are divided into covers is left open,
        // so the coverage is checked instead of a list.
        get_match_covers_in_a_window(&newIn.stream, &oldIn.stream, w, {{7000, 5000, 6000}}, covers, 3, false, 1, true);
        EXPECT_TRUE(std::find(covers.begin(), covers.end(), kavren_TCover{7000, 5000, 6000}) != covers.end());
        expectDiagonalCoverage(covers, 2000, 3000, 13000);
        EXPECT_EQ(w, (kavren_TWindow{5000, 3000, 10000, 10000}));
    }
    {
        SCOPED_TRACE("one big cover as long as the window: taken as it is, nothing is read");
        RecordingInput oldIn(&data.oldData, 0), newIn(&data.newData, 0);
        // Makes a read fail on either side, as the last block shows for the old one, so the call
        // can succeed only by taking the given cover unread.
        oldIn.failAt = newIn.failAt = 0;
        // The new side is exactly the 10000 bytes of the cover. The old side has 500 spare bytes
        // at each end, which are trimmed.
        kavren_TWindow w = {4500, 3000, 11000, 10000};
        get_match_covers_in_a_window(&newIn.stream, &oldIn.stream, w, {{5000, 3000, 10000}}, covers, 3, false, 1, true);
        EXPECT_EQ(covers, (std::vector<kavren_TCover>{{5000, 3000, 10000}}));
        EXPECT_EQ(w, (kavren_TWindow{5000, 3000, 10000, 10000}));
        EXPECT_TRUE(oldIn.reads.empty() && newIn.reads.empty());
    }
    {
        SCOPED_TRACE("no old range: nothing searched; a read failure ends the search");
        RecordingInput oldIn(&data.oldData, 0), newIn(&data.newData, 0);
        oldIn.failAt = 0;
        // An old length of 0 is the form a window has when nothing in the old data matched.
        kavren_TWindow w = {0, 2000, 0, 12000};
        get_match_covers_in_a_window(&newIn.stream, &oldIn.stream, w, {}, covers, 3, false, 1, true);
        EXPECT_TRUE(covers.empty() && oldIn.reads.empty() && newIn.reads.empty());
        // oldIn is still set to fail, so the same streams now serve the failing search. The checks
        // of reads had to come before this call.
        w = window;
        EXPECT_THROW(get_match_covers_in_a_window(&newIn.stream, &oldIn.stream, w, {}, covers, 3, false, 1, true),
                     std::runtime_error);
    }
}

struct PipelineResult {
    std::vector<kavren_TCover> covers;
    std::vector<kavren_TWindow> windows;
};

PipelineResult matchByWindows(const Bytes& oldData, const Bytes& newData, kavren_StreamPos_t windowSize,
                              size_t searchThreads = 1) {
    MemInput oldIn(oldData), newIn(newData);
    PipelineResult r;
    // The second value is the number of search threads; the first stays at 1. The callee gets a
    // pointer, so the variable has to live through the call.
    const mordu_TMTSets_s threads = {1, searchThreads, 0, 0, 0};
    // kNoLimit leaves the new side of the windows unbounded, and windowSize bounds the old side.
    get_match_covers_and_window(&newIn.stream, &oldIn.stream, kNoLimit, windowSize, 0, true, r.covers, r.windows, 16384,
                                64, 3, &threads, true);
    return r;
}

TEST(WindowMatching, PipelineOnKnownInputs) {
    const Bytes random = randomBytes(100000, 21);
    {
        SCOPED_TRACE("empty new data: no windows, no covers");
        const PipelineResult r = matchByWindows(random, Bytes(), 4096);
        EXPECT_TRUE(r.windows.empty() && r.covers.empty());
    }
    {
        SCOPED_TRACE("no common block: one window without old data, no covers");
        const PipelineResult r = matchByWindows(random, randomBytes(100000, 22), 4096);
        EXPECT_EQ(r.windows, (std::vector<kavren_TWindow>{{0, 0, 0, 100000}}));
        EXPECT_TRUE(r.covers.empty());
    }
    {
        SCOPED_TRACE("identical files smaller than the window: one window over both");
        const Bytes small = slice(random, 0, 3000);
        const PipelineResult r = matchByWindows(small, small, 4096);
        EXPECT_EQ(r.windows, (std::vector<kavren_TWindow>{{0, 0, 3000, 3000}}));
        expectDiagonalCoverage(r.covers, 0, 0, 3000);
    }
    {
        SCOPED_TRACE("the halves of an old file larger than the window, swapped: the windows follow both diagonals");
        const Bytes oldData = slice(random, 0, 65536 + 1000);
        // n is 66536 and half 33268. New 0..33268 comes from old 33268 on, and the rest from old 0
        // on, so old minus new is half and then half - n, which wraps.
        const kavren_StreamPos_t n = oldData.size(), half = n / 2;
        const Bytes newData = concat({slice(oldData, half, n), slice(oldData, 0, half)});
        const PipelineResult r = matchByWindows(oldData, newData, 4096);
        ASSERT_GE(r.windows.size(), 2u);
        kavren_StreamPos_t newEnd = 0;
        for (const kavren_TWindow& w : r.windows) {
            EXPECT_LE(w.oldLength, 4096u) << w;
            EXPECT_GE(w.newPos, newEnd) << w;
            newEnd = w.newPos + w.newLength;
            // A window that reached across the seam would count as second half and then fail the
            // diagonal check, so this also demands that no window mixes the two halves.
            const bool isFirstHalf = w.newPos + w.newLength <= n - half;
            EXPECT_EQ(w.oldPos - w.newPos, isFirstHalf ? half : half - n) << w;
        }
        std::vector<kavren_TCover> first, second;
        // Sorted by where a cover starts. One running over the seam lands in first and makes its
        // end differ from n - half.
        for (const kavren_TCover& c : r.covers) (c.newPos < n - half ? first : second).push_back(c);
        expectDiagonalCoverage(first, half, 0, n - half);
        expectDiagonalCoverage(second, half - n, n - half, n);
    }
}

// A copy that the old data holds twice, once near the diagonal of the long cover before and once
// more than a window away, where it matches 4 bytes further; the cover right before is a short copy
// from next to the far one. The digest pass takes the far copy; the windows must take the near one,
// which the covers around it use.
TEST(WindowMatching, WindowsTakeTheNearCopyOfACopyTheOldDataHoldsTwice) {
    const Bytes p = randomBytes(20000, 31), x = randomBytes(3000, 32), z = randomBytes(3000, 33);
    const Bytes j = randomBytes(200, 34);
    const Bytes oldData = concat({p, randomBytes(100, 35), x, randomBytes(3000, 36), randomBytes(40000, 37), j,
                                  randomBytes(1000, 38), x, slice(z, 0, 4), randomBytes(1000, 39)});
    const Bytes newData = concat({p, randomBytes(100, 40), j, randomBytes(100, 41), x, z});
    // In the old data p, 100 bytes and x give 20100. Adding 3000 + 3000 + 40000 + 200 + 1000 gives
    // 67300 for the second x. In the new data x follows 20000 + 100 + 200 + 100 = 20400 bytes.
    const kavren_StreamPos_t xNew = 20400, xNear = 20100, xFar = 67300;
    {
        MemInput oldIn(oldData), newIn(newData);
        std::vector<kavren_TCover> base;
        get_match_covers_by_stream(&newIn.stream, &oldIn.stream, base, 64, nullptr);
        // Without this the test could pass for the wrong reason: the digest pass must really pick
        // the far copy, 3000 bytes of x and the 4 of z after it.
        ASSERT_TRUE(std::find(base.begin(), base.end(), kavren_TCover{xFar, xNew, 3004}) != base.end());
    }
    const PipelineResult r = matchByWindows(oldData, newData, 4096);
    size_t xCovers = 0;
    for (const kavren_TCover& c : r.covers) {
        // Skips covers that do not touch x, the new range 20400..23400. Those of p, j or z may lie
        // on other diagonals.
        if (c.newPos + c.length <= xNew || c.newPos >= xNew + x.size()) continue;
        ++xCovers;
        EXPECT_EQ(c.oldPos - c.newPos, xNear - xNew) << c;
    }
    // The loop checks nothing if x got no cover at all, so at least one is required.
    EXPECT_GT(xCovers, 0u);
}

// The windows searched side by side prune one after the other, in the order of the new data, with
// what the windows before learnt: the covers are those of one thread.
TEST(WindowMatching, WindowsSearchedSideBySideGiveTheCoversOfOneThread) {
    const Bytes text = textBytes(30000, 51);
    Bytes oldData, newData;
    // The old data holds the same text twelve times, so a piece of new text has many equal
    // sources, and what earlier windows learnt can sway the choice. The break moves from 9000 to
    // 25500, and the filler seeds 60..71 and 80..91 do not meet.
    for (uint32_t i = 0; i < 12; ++i) {
        append(oldData, concat({text, randomBytes(3000, 60 + i)}));
        append(newData, concat({slice(text, 0, 9000 + 1500 * i), randomBytes(200, 80 + i),
                                slice(text, 9000 + 1500 * i, text.size())}));
    }
    const PipelineResult one = matchByWindows(oldData, newData, 8192);
    // With too few windows, four threads would have little to search at the same time and the
    // comparison would say little.
    ASSERT_GT(one.windows.size(), 4u);
    const PipelineResult four = matchByWindows(oldData, newData, 8192, 4);
    EXPECT_EQ(four.covers, one.covers);
    EXPECT_EQ(four.windows, one.windows);
}

}  // namespace
