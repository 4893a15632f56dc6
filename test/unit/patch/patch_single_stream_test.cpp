// The single-stream patcher: the example diffs, a forward-only diff stream, every failure of a
// malformed diff or a refusing caller, the memory plan (whole old data, step cache, plain caches)
// and the step cache with many covers in several batches.
#include <gtest/gtest.h>

#include "decompress_plugin_demo.h"
#include "patch/old_preload.h"
#include "patch_test_support.h"

using namespace patch_test;

namespace {

// The new data keeps both halves of the old: ABCD is old 0..4 at new 0, EFGH is old 4..8 at new 6,
// and the literal xy fills new 4..6. Written as covers of old position, new position and length,
// that is {0, 0, 4} and {4, 6, 4}.
const Bytes kOld = bytesOf("ABCDEFGH");
const Bytes kNew = bytesOf("ABCDxyEFGH");

// A single compressed diff from raw header values and a payload.
Bytes rawSingleDiff(kavren_StreamPos_t newSize, kavren_StreamPos_t oldSize, kavren_StreamPos_t coverCount,
                    kavren_StreamPos_t stepMemSize, const Bytes& payload, kavren_StreamPos_t uncompressedSize = ~0ull,
                    kavren_StreamPos_t compressedSize = 0, const std::string& type = "") {
    // The header is the magic with the compressor type, a zero byte, then six packed numbers in
    // this fixed order; the payload starts right behind them. Nothing is checked for consistency,
    // so a case can declare sizes that contradict the payload. Leaving out uncompressedSize takes
    // the payload's real length, and a compressedSize of 0 marks a payload stored as it is.
    Bytes d = bytesOf("MORDUSF20&" + type);
    d.push_back(0);
    for (kavren_StreamPos_t v :
         {newSize, oldSize, coverCount, stepMemSize,
          uncompressedSize == ~0ull ? (kavren_StreamPos_t)payload.size() : uncompressedSize, compressedSize})
        packUInt(d, v);
    append(d, payload);
    return d;
}

TEST(PatchSingleStream, ExampleDiffsPatchWithAnyBlockSize) {
    const Bytes twoCovers = makeSingleDiff(kOld, kNew, {{0, 0, 4}, {4, 6, 4}});
    // With only the first cover given, the builder closes the list with a cover of length 0: old
    // delta 0 and new gap 6, so it ends at 4 + 6 = 10, the size of the new data. The whole of
    // xyEFGH then becomes literal data.
    const Bytes finalCover = makeSingleDiff(kOld, kNew, {{0, 0, 4}});
    // The second form: cover bytes 00 00 04 00 06 00, RLE0 code 04, then xyEFGH.
    Bytes expectedTail = {0x06, 0x01, 0x00, 0x00, 0x04, 0x00, 0x06, 0x00, 0x04};
    append(expectedTail, bytesOf("xyEFGH"));
    ASSERT_TRUE(std::equal(expectedTail.begin(), expectedTail.end(), finalCover.end() - expectedTail.size()));
    for (const Bytes* diff : {&twoCovers, &finalCover}) {
        // 12288 bytes besides the step buffer is the least the patcher accepts (CallerSideFailures
        // shows 12287 failing). Larger blocks allow other memory plans, and the result must not
        // depend on which one is used.
        for (size_t extra : {(size_t)12288, kModuleExtraMem, kCheckExtraMem}) {
            Bytes out;
            EXPECT_TRUE(patchSingle(kOld, *diff, out, extra));
            EXPECT_EQ(out, kNew);
        }
    }
}

TEST(PatchSingleStream, EmptyOldAndNewData) {
    const Bytes empty;
    // An empty cover list still gives one cover, 00 00 00, with the RLE0 code 00. The step holds 3
    // + 1 bytes behind its two sizes, which is why stepMemSize is 4.
    const Bytes diff = makeSingleDiff(empty, empty, {});
    EXPECT_EQ(diff, rawSingleDiff(0, 0, 1, 4, {0x03, 0x01, 0x00, 0x00, 0x00, 0x00}));
    Bytes out;
    EXPECT_TRUE(patchSingle(empty, diff, out));
    EXPECT_TRUE(out.empty());
}

TEST(PatchSingleStream, ForwardOnlyDiffStreamWorks) {
    // Many steps, so the payload is read well past what the header reader fetched ahead.
    const Bytes oldData = randomBytes(50000, 1);
    Bytes newData = oldData;
    // Changing every 97th byte puts nonzero differences inside the covers, so RLE0 literals are
    // decoded as well as zero runs.
    for (size_t i = 0; i < newData.size(); i += 97) newData[i] ^= 0x33;
    std::vector<kavren_TCover> covers;
    // Covers of 1000 bytes start every 1500, which leaves 500 literal bytes between them. The last
    // one starts at 48000, so there are 33, and at 3 covers a step they fill 11 steps or more.
    for (kavren_StreamPos_t pos = 0; pos + 1000 <= newData.size(); pos += 1500) covers.push_back({pos, pos, 1000});
    SingleDiffOptions opt;
    opt.coversPerStep = 3;
    const Bytes diff = makeSingleDiff(oldData, newData, covers, opt);
    ForwardOnlyInput diffIn(diff);
    MemInput oldIn(oldData);
    MemOutput out(newData.size());
    TestListener listener(kModuleExtraMem);
    ASSERT_TRUE(patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1));
    EXPECT_EQ(out.bytes, newData);
    // Ending exactly at the diff's size means the payload was consumed to its last byte, with
    // nothing left unread behind the last step.
    EXPECT_EQ(diffIn.nextPos, diff.size());
}

struct RunResult {
    bool isOk;
    int diffInfoCalls;
    int patchDoneCalls;
};

// capacity is the declared size of the output stream, which may differ from the new data size in
// the diff. The call counts are copied out of the listener after the run, so the scenarios use a
// fresh listener for a run whose counts they check.
RunResult runPatch(const Bytes& oldData, const Bytes& diff, size_t capacity, TestListener& listener) {
    MemInput diffIn(diff), oldIn(oldData);
    MemOutput out(capacity);
    const bool isOk = patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1);
    return RunResult{isOk, listener.diffInfoCalls, listener.patchDoneCalls};
}

TEST(PatchSingleStream, CallerSideFailures) {
    const Bytes diff = makeSingleDiff(kOld, kNew, {{0, 0, 4}, {4, 6, 4}});
    {
        SCOPED_TRACE("output smaller than the new data");
        TestListener listener(kModuleExtraMem);
        // The new data has 10 bytes, so 9 is one short. The sizes are compared before the listener
        // is asked, hence no onDiffInfo call.
        const RunResult r = runPatch(kOld, diff, 9, listener);
        EXPECT_FALSE(r.isOk);
        EXPECT_EQ(r.diffInfoCalls, 0);
    }
    {
        SCOPED_TRACE("a larger output is fine: only newDataSize bytes are written");
        TestListener listener(kModuleExtraMem);
        EXPECT_TRUE(runPatch(kOld, diff, 11, listener).isOk);
    }
    {
        SCOPED_TRACE("old data of another size fails before onDiffInfo");
        TestListener listener(kModuleExtraMem);
        const RunResult r = runPatch(bytesOf("ABCDEFG"), diff, 10, listener);
        EXPECT_FALSE(r.isOk);
        EXPECT_EQ(r.diffInfoCalls, 0);
    }
    {
        SCOPED_TRACE("onDiffInfo refusing: onPatchDone is not called");
        TestListener listener(kModuleExtraMem);
        listener.isAccept = false;
        const RunResult r = runPatch(kOld, diff, 10, listener);
        EXPECT_FALSE(r.isOk);
        // onPatchDone belongs to an accepted onDiffInfo: after a refusal it is left out, while the
        // next scenario, which gets past onDiffInfo but has no memory, still receives it.
        EXPECT_EQ(r.diffInfoCalls, 1);
        EXPECT_EQ(r.patchDoneCalls, 0);
    }
    {
        SCOPED_TRACE("no memory given: fails, onPatchDone still called");
        TestListener listener(0);
        listener.blockSize = 0;
        listener.extraSize = 0;
        const Bytes empty;
        const Bytes emptyDiff = makeSingleDiff(empty, empty, {});
        // stepMemSize + 0 bytes is a non-empty block that is too small; a zero-sized one is none at all.
        const RunResult r = runPatch(empty, rawSingleDiff(0, 0, 0, 0, {}), 0, listener);
        EXPECT_FALSE(r.isOk);
        EXPECT_EQ(r.patchDoneCalls, 1);
        // The diff's stepMemSize is 4, so the two blocks are 4 + 12287 and 4 + 12288 bytes. 12288
        // matches three caches of 4096 bytes, and it is needed even when there is nothing to
        // patch.
        TestListener small(12288 - 1);
        EXPECT_FALSE(runPatch(empty, emptyDiff, 0, small).isOk);
        TestListener enough(12288);
        EXPECT_TRUE(runPatch(empty, emptyDiff, 0, enough).isOk);
    }
}

TEST(PatchSingleStream, MalformedDiffsFail) {
    const Bytes oldData = kOld;
    // One step: cover bytes (0,0,4)(4,6,4), RLE0 08, literals xy; the pieces let cases vary one thing.
    const Bytes covers = {0x00, 0x00, 0x04, 0x00, 0x02, 0x04};
    // A step starts with the sizes of its cover bytes and its RLE0 code, 6 and 1, followed by
    // those two areas and then the literals. Positions are stored relative to the end of the
    // previous cover: the second cover is old 4 + 0, new 4 + 2, length 4. The code 08 is one zero
    // run over the 4 + 4 covered bytes.
    Bytes step = {0x06, 0x01};
    append(step, covers);
    append(step, {0x08});
    append(step, bytesOf("xy"));
    // The hand-built diff must equal the builder's and must patch. The table below varies this
    // base, so a failure there can be put down to the change named and not to an error in the
    // base.
    ASSERT_EQ(rawSingleDiff(10, 8, 2, 7, step), makeSingleDiff(kOld, kNew, {{0, 0, 4}, {4, 6, 4}}));
    Bytes patched;
    ASSERT_TRUE(patchSingle(oldData, rawSingleDiff(10, 8, 2, 7, step), patched));

    // Cover bytes (0,0,0)(0,0,4)(0,2,4): the same patch with an empty cover in front. Three covers
    // take 9 bytes plus 1 of RLE0 code, so the case declares 3 covers and a stepMemSize of 10, and
    // the empty cover is the only thing wrong.
    Bytes zeroLenFirst = {0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x04, 0x08};
    append(zeroLenFirst, bytesOf("xy"));
    Bytes outsideOld = {0x06, 0x01, 0x00, 0x00, 0x04, 0x01, 0x02, 0x04, 0x08};  // second cover at old 5..9
    append(outsideOld, bytesOf("xy"));
    // The top bit of an old delta is its sign: 85 is minus 5 where 05 would be plus 5. The first
    // cover starts from position 0, so going back would wrap to a huge unsigned position if it
    // were not caught.
    Bytes backwardBeforeZero = {0x06, 0x01, 0x85, 0x00, 0x04, 0x00, 0x02, 0x04, 0x08};  // old delta -5 at 0
    append(backwardBeforeZero, bytesOf("xy"));
    // The gap is raised to 3 and a third literal is supplied, so literals and gap agree and only
    // the end at 4 + 3 + 4 = 11 is beyond the 10 new bytes.
    Bytes pastNewData = {0x06, 0x01, 0x00, 0x00, 0x04, 0x00, 0x03, 0x04, 0x08};  // second cover new 7..11
    append(pastNewData, bytesOf("xyz"));
    // Index 8 is the RLE0 code byte, behind 2 size bytes and 6 cover bytes.
    Bytes badRle = step;
    badRle[8] = 0x00;                           // zero run 0, then a literal count that is missing
    Bytes emptyStepThenMissing = {0x00, 0x00};  // a step without covers, then no more steps

    struct Case {
        const char* name;
        Bytes diff;
    };
    // The step needs 6 + 1 = 7 bytes of step memory. A limit of 6 still holds the covers and fails
    // only on the sum; a limit of 5 fails on the covers alone. A wrong cover count must fail in
    // both directions: with 1 declared a cover is left over, with 3 the payload ends before the
    // last one.
    const Case cases[] = {
        {"step sizes one above stepMemSize", rawSingleDiff(10, 8, 2, 6, step)},
        {"cover size alone above stepMemSize", rawSingleDiff(10, 8, 2, 5, step)},
        {"payload shorter than declared", rawSingleDiff(10, 8, 2, 7, step, step.size() + 1)},
        {"diff cut inside the payload",
         [&] {
             // Here the header declares the right payload size and the stream ends a byte early,
             // while the case before it declares a byte more than the payload has.
             Bytes d = rawSingleDiff(10, 8, 2, 7, step);
             d.pop_back();
             return d;
         }()},
        {"payload byte left over",
         [&] {
             // The header counts the extra byte too, so the sizes agree. The patch must fail
             // because that byte is still unread once the new data is complete.
             Bytes s = step;
             s.push_back('!');
             return rawSingleDiff(10, 8, 2, 7, s);
         }()},
        {"fewer covers declared than stored", rawSingleDiff(10, 8, 1, 7, step)},
        {"more covers declared than stored", rawSingleDiff(10, 8, 3, 7, step)},
        {"new data longer than the covers make", rawSingleDiff(11, 8, 2, 7, step)},
        {"zero-length cover that is not the last", rawSingleDiff(10, 8, 3, 10, zeroLenFirst)},
        {"cover outside the old data", rawSingleDiff(10, 8, 2, 7, outsideOld)},
        {"backward old delta before position 0", rawSingleDiff(10, 8, 2, 7, backwardBeforeZero)},
        {"cover past the end of the new data", rawSingleDiff(10, 8, 2, 7, pastNewData)},
        {"RLE0 code that cannot decode", rawSingleDiff(10, 8, 2, 7, badRle)},
        {"a step without covers, then nothing", rawSingleDiff(10, 8, 2, 7, emptyStepThenMissing)},
        {"compressed payload without a decompressor",
         rawSingleDiff(10, 8, 2, 7, step, step.size(), step.size() - 1, "xor")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_FALSE(patchSingle(oldData, c.diff, out));
    }
}

TEST(PatchSingleStream, EmptyStepsAndCompressedPayload) {
    // A step without covers is read and ignored; a compressed payload needs the decompressor.
    Bytes payload = {0x00, 0x02, 0x05, 0x05};
    const Bytes step = {0x06, 0x01, 0x00, 0x00, 0x04, 0x00, 0x02, 0x04, 0x08, 'x', 'y'};
    append(payload, step);
    Bytes out;
    EXPECT_TRUE(patchSingle(kOld, rawSingleDiff(10, 8, 2, 7, payload), out));
    EXPECT_EQ(out, kNew);

    SingleDiffOptions opt;
    opt.typeName = "xor";
    opt.compress = XorPlugin::compress;
    const Bytes diff = makeSingleDiff(kOld, kNew, {{0, 0, 4}, {4, 6, 4}}, opt);
    XorPlugin xorPlugin;
    EXPECT_TRUE(patchSingle(kOld, diff, out, kModuleExtraMem, &xorPlugin.plugin));
    EXPECT_EQ(out, kNew);
    // The count has to be back at 0 after a successful patch and, further down, after a failed
    // one, which catches a decompressor left open on either path.
    EXPECT_EQ(XorPlugin::s_live, 0);
    EXPECT_FALSE(patchSingle(kOld, diff, out, kModuleExtraMem, nullptr));
    // A compressed size larger than what the diff holds.
    Bytes cut = diff;
    cut.pop_back();
    EXPECT_FALSE(patchSingle(kOld, cut, out, kModuleExtraMem, &xorPlugin.plugin));
    EXPECT_EQ(XorPlugin::s_live, 0);
}

TEST(PatchSingleStream, CoversListenerSeesEveryStep) {
    struct Listener : sspatch_coversListener {
        std::vector<kavren_StreamPos_t> counts;
        std::vector<size_t> coverSizes;
        int endCalls = 0;
    } listener;
    // The callbacks are lambdas without captures, so listenerData carries the object's own address
    // and they cast it back. The object lives on the test's stack and has to outlast the patch
    // call.
    listener.listenerData = &listener;
    listener.onStepCoverCount = [](sspatch_coversListener* l, kavren_StreamPos_t n) {
        ((Listener*)l->listenerData)->counts.push_back(n);
    };
    listener.onStepCovers = [](sspatch_coversListener* l, const kavren_byte* b, const kavren_byte* e) {
        Listener* self = (Listener*)l->listenerData;
        // A pair of null pointers marks the end of the covers. It is counted separately so that it
        // does not show up as a step of 0 cover bytes.
        if (!b && !e)
            ++self->endCalls;
        else
            self->coverSizes.push_back((size_t)(e - b));
    };
    SingleDiffOptions opt;
    opt.coversPerStep = 1;
    const Bytes diff = makeSingleDiff(kOld, kNew, {{0, 0, 4}, {4, 6, 4}}, opt);
    MemInput diffIn(diff), oldIn(kOld);
    MemOutput out(kNew.size());
    TestListener patchListener(kModuleExtraMem);
    ASSERT_TRUE(patch_single_stream(&patchListener, &out.stream, &oldIn.stream, &diffIn.stream, 0, &listener, 1));
    // The counts are the covers still to come: 2 before the first step, 1 before the second, 0
    // when none is left. A step's covers take 3 bytes because old delta, new gap and length pack
    // into one byte each.
    EXPECT_EQ(listener.counts, (std::vector<kavren_StreamPos_t>{2, 1, 0}));
    EXPECT_EQ(listener.coverSizes, (std::vector<size_t>{3, 3}));
    EXPECT_EQ(listener.endCalls, 1);
}

// ---- memory plan

TEST(PatchSingleStreamPlan, StepCacheUsableSize) {
    const kavren_StreamPos_t S = 262144;
    struct Case {
        kavren_StreamPos_t stepMemSize;
        kavren_size_t memSize;
        kavren_size_t expected;
    };
    // The function gives the bytes the step cache may use, 0 meaning no step cache. The threshold
    // is stepMemSize + 0x370000; exactly there 0x370000 - 0x30000 - 8 = 3407864 bytes are usable.
    // At 8 MiB more is held back, 8388608 - 8028152 = 360456 bytes, and a stepMemSize of 4096
    // comes off one for one: 8028152 - 4096 = 8024056. The null position is 2^64 - 1, so adding to
    // it would wrap to a small sum; the answer must still be 0.
    const Case cases[] = {
        {S, (kavren_size_t)S + 0x370000 - 1, 0},
        {S, (kavren_size_t)S + 0x370000, 0x340000 - 8},
        {0, 8388608, 8028152},
        {4096, 8388608, 8024056},
        {kavren_kNullStreamPos, 8388608, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_patch_step_cache_old_canUsedSize(c.stepMemSize, 0x30000, c.memSize), c.expected)
            << c.stepMemSize << " " << c.memSize;
}

// Output that records the length of every write it gets.
struct RecordingOutput {
    // streamHandle points back at this object, so it must stay where it was built: a copy would
    // carry a handle to the first one.
    explicit RecordingOutput(size_t size) : bytes(size) {
        stream.streamHandle = this;
        stream.streamSize = size;
        stream.read_writed = nullptr;
        stream.write = [](const kavren_TStreamOutput* s, kavren_StreamPos_t pos, const kavren_byte* d,
                          const kavren_byte* e) -> kavren_BOOL {
            RecordingOutput* self = (RecordingOutput*)s->streamHandle;
            // pos is compared first so that size - pos cannot wrap below zero. A write outside the
            // buffer fails without being recorded.
            if (pos > self->bytes.size() || (size_t)(e - d) > self->bytes.size() - pos) return kavren_FALSE;
            std::copy(d, e, self->bytes.begin() + pos);
            self->writeSizes.push_back((size_t)(e - d));
            return kavren_TRUE;
        };
    }
    Bytes bytes;
    std::vector<size_t> writeSizes;
    kavren_TStreamOutput stream;
};

enum OldPlan { kWholeOld, kStepCache, kDirect };

// Patches with a block of stepMemSize + extra and tells from the old reads which plan was used.
OldPlan observedPlan(const Bytes& oldData, const Bytes& newData, const Bytes& diff, size_t extra,
                     size_t* out_cacheSize = nullptr) {
    RecordingInput oldIn(&oldData, 0);
    MemInput diffIn(diff);
    RecordingOutput out(newData.size());
    TestListener listener(extra);
    EXPECT_TRUE(patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1));
    EXPECT_EQ(out.bytes, newData);
    // Output is written a full cache at a time, so the first write shows the cache size as long as
    // the new data is longer than one cache; shorter data would show its own length.
    if (out_cacheSize) *out_cacheSize = out.writeSizes.empty() ? 0 : out.writeSizes[0];
    // Loading the old data whole is one read of everything from 0. Otherwise a read off the 4096
    // grid means covers are read directly, since the cache loader reads at multiples of 4096. This
    // works only for a diff with a cover that starts off the grid: without one, or without old
    // reads, the answer is kStepCache.
    if (oldIn.reads.size() == 1 && oldIn.reads[0].pos == 0 && oldIn.reads[0].length == oldData.size()) return kWholeOld;
    for (const RecordingInput::Read& r : oldIn.reads)
        if (r.pos % 4096 != 0) return kDirect;
    return kStepCache;
}

// Old data of oldSize bytes; the new data is two covers of it (at most 500000 bytes each, so that a
// step cache holds them) around literal bytes. The first cover starts at old position 1, so reading
// it directly is the only unaligned read.
struct PlanCase {
    PlanCase(size_t oldSize, size_t literalSize = 0) : oldData(randomBytes(oldSize, 3)) {
        // Both covers stay inside the old data and apart from each other. For oldSize 100, len is
        // 47 and second is 53, giving old 1..48 and 53..100. oldSize has to be 8 or more, because
        // below that oldSize / 2 - 3 is 0 or wraps to a huge value.
        const size_t len = std::min<size_t>(oldSize / 2 - 3, 500000);
        const size_t second = oldSize / 2 + 3;
        newData.assign(oldData.begin() + 1, oldData.begin() + 1 + len);
        append(newData, randomBytes(literalSize, 4));
        append(newData, Bytes(oldData.begin() + second, oldData.begin() + second + len));
        diff = makeSingleDiff(oldData, newData, {{1, 0, len}, {second, len + literalSize, len}});
        MemInput in(diff);
        getSingleCompressedDiffInfo(&info, &in.stream, 0);
        // Bytes lost to aligning the records placed behind the step buffer (the block itself is aligned).
        pad = (8 - info.stepMemSize % 8) % 8;
    }
    Bytes oldData, newData, diff;
    kavren_singleCompressedDiffInfo info;
    size_t pad;
};

TEST(PatchSingleStreamPlan, ModuleBlockHoldsSmallOldDataWholeElseReadsCoverByCover) {
    // Block stepMemSize + 16384: whole old data up to 4096 bytes less one memory stream record.
    const size_t limit = 4096 - sizeof(kavren_TStreamInput);
    // The alignment loss is 0 to 7 bytes, so limit - 16 and limit - 7 fit whatever it is, limit -
    // 1 fits with a loss of at most 1, and limit fits only with none. The 4096 in the limit is
    // what 16384 leaves after 12288 bytes for the caches.
    for (size_t oldSize : {limit - 16, limit - 7, limit - 1, limit}) {
        PlanCase c(oldSize);
        EXPECT_EQ(observedPlan(c.oldData, c.newData, c.diff, kModuleExtraMem),
                  oldSize + c.pad <= limit ? kWholeOld : kDirect)
            << oldSize;
    }
    // One byte over the limit rules out whole loading whatever the padding. The 20000 literal
    // bytes make the new data longer than one cache, which observedPlan needs to read the cache
    // size from the first write.
    PlanCase above(limit + 1, 20000);
    size_t cacheSize;
    EXPECT_EQ(observedPlan(above.oldData, above.newData, above.diff, kModuleExtraMem, &cacheSize), kDirect);
    EXPECT_EQ(cacheSize, 5461u);  // three caches of 16384 / 3 bytes
}

TEST(PatchSingleStreamPlan, VerificationBlockHoldsOldDataWholeElseUsesStepCache) {
    // Block stepMemSize + 8 MiB: whole old data up to 8376320 bytes less one memory stream record.
    const size_t limit = 8388608 - 12288 - sizeof(kavren_TStreamInput);
    for (size_t oldSize : {limit - 8, limit}) {
        PlanCase c(oldSize);
        EXPECT_EQ(observedPlan(c.oldData, c.newData, c.diff, kCheckExtraMem),
                  oldSize + c.pad <= limit ? kWholeOld : kStepCache)
            << oldSize;
    }
    PlanCase above(limit + 1, 300000);
    size_t cacheSize;
    EXPECT_EQ(observedPlan(above.oldData, above.newData, above.diff, kCheckExtraMem, &cacheSize), kStepCache);
    const size_t canUsed = _patch_step_cache_old_canUsedSize(above.info.stepMemSize, 0x30000, 8388608);
    // The usable size is the 8028152 of StepCacheUsableSize less stepMemSize. What remains of the
    // 8 MiB, 360456 + stepMemSize less the padding, is split over three caches.
    EXPECT_EQ(canUsed, 8028152 - above.info.stepMemSize);
    EXPECT_EQ(cacheSize, (8388608 - above.pad - canUsed) / 3);  // about 120000 bytes each
}

TEST(PatchSingleStreamPlan, AllLiteralNewDataWithStepCacheActive) {
    // Only the final cover of length 0: the step's batch is empty and nothing is loaded.
    const Bytes oldData = randomBytes(9000000, 5);
    const Bytes newData = randomBytes(300000, 6);
    const Bytes diff = makeSingleDiff(oldData, newData, {});
    RecordingInput oldIn(&oldData, 0);
    MemInput diffIn(diff);
    MemOutput out(newData.size());
    TestListener listener(kCheckExtraMem);
    ASSERT_TRUE(patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1));
    EXPECT_EQ(out.bytes, newData);
    EXPECT_TRUE(oldIn.reads.empty());
}

// ---- the step cache with many covers

struct ManyCovers {
    // Covers of mixed lengths at scattered old positions, some far apart, some overlapping in old
    // data; most are short enough to be cached even when the cache limit is at its smallest.
    ManyCovers(size_t coverCount, kavren_StreamPos_t oldSize_) : oldSize(oldSize_) {
        Bytes rnd = randomBytes(coverCount * 4, 9);
        kavren_StreamPos_t newPos = 0;
        for (size_t i = 0; i < coverCount; ++i) {
            // Eight covers add up to 196020 bytes, plus 0 to 255 random bytes each. One cover in
            // 80 takes 1200000 in place of the 20, so 400 covers hold five long ones, at i = 7,
            // 87, 167, 247 and 327.
            const size_t lengths[] = {30000, 30000, 1000, 30000, 45000, 30000, 30000, 20};
            const kavren_StreamPos_t length = (i % 80 == 7 ? 1200000 : lengths[i % 8]) + rnd[i];
            // In the random branch % span keeps the cover's end inside the old data; the other
            // branch stays in its lower half. oldSize has to exceed the longest cover, up to
            // 1200255 bytes, or the subtraction wraps. The factor behind the 24-bit random value
            // is 1 while span is below 16777216, as with the sizes used here.
            const kavren_StreamPos_t span = oldSize - length;
            const kavren_StreamPos_t oldPos =
                (i % 7 == 3) ? covers.back().oldPos / 2  // overlaps or lies behind an earlier one
                             : ((kavren_StreamPos_t)rnd[4 * i + 1] << 16 | rnd[4 * i + 2] << 8 | rnd[4 * i + 3]) *
                                   (span / 16777216 + 1) % span;
            newPos += rnd[coverCount + i] % 5;  // a few literal bytes between covers
            covers.push_back({oldPos, newPos, length});
            newPos += length;
        }
        // 17 literal bytes trail the last cover, so the builder has to close the list with a cover
        // of length 0.
        newSize = newPos + 17;
    }
    kavren_StreamPos_t oldSize, newSize;
    std::vector<kavren_TCover> covers;

    Bytes newData(const OldData& old) const {
        // Bytes outside the covers stay random and become literals. Within a cover every 1000th
        // byte is one more than the old byte, modulo 256, so long zero runs are broken by single
        // RLE0 literals.
        Bytes out = randomBytes(newSize, 11);
        for (const kavren_TCover& c : covers)
            for (kavren_StreamPos_t i = 0; i < c.length; ++i)
                out[c.newPos + i] = (kavren_byte)(old.at(c.oldPos + i) + (i % 1000 == 0 ? 1 : 0));
        return out;
    }
};

// Counts the loader's batches: each starts again at the old data's low positions.
size_t loaderBatches(const std::vector<RecordingInput::Read>& reads) {
    size_t batches = 0;
    kavren_StreamPos_t last = ~0ull;
    for (const RecordingInput::Read& r : reads) {
        // Reads off the 4096 grid or longer than 131072 bytes are not taken for the loader's.
        // Among the rest a drop in position starts a batch: 0, 8192, 4096, 12288 counts as 2. A
        // batch that starts at or above the previous read is merged into the one before, so the
        // result is a lower bound and has to be compared with "at least".
        if (r.pos % 4096 != 0 || r.length > 131072) continue;
        if (last == ~0ull || r.pos < last) ++batches;
        last = r.pos;
    }
    return batches;
}

TEST(PatchSingleStreamStepCache, ManyCoversInSeveralBatchesAndSteps) {
    const ManyCovers many(400, 12000000);
    const Bytes oldData = randomBytes(many.oldSize, 8);
    const Bytes newData = many.newData(oldData);
    // The 400 covers and the closing one fit a single step of 1000: about 15.8 MB of covers, far
    // more than the cache holds. At 40 a step there are 11 steps, and the fullest needs about 2.2
    // MB, which fits at once.
    for (size_t coversPerStep : {1000, 40}) {
        SCOPED_TRACE(coversPerStep);
        SingleDiffOptions opt;
        opt.coversPerStep = coversPerStep;
        const Bytes diff = makeSingleDiff(oldData, newData, many.covers, opt);
        MemInput diffIn(diff);
        kavren_singleCompressedDiffInfo info;
        ASSERT_TRUE(getSingleCompressedDiffInfo(&info, &diffIn.stream, 0));
        RecordingInput oldIn(&oldData, 0);
        MemOutput out(newData.size());
        // The smallest region that gets a step cache (3407864 bytes).
        TestListener listener(0);
        // stepMemSize counts twice: once for the step buffer at the start of the block, and once
        // because the usable-size rule takes it off the region behind that buffer. The last 8
        // bytes make up for alignment loss.
        listener.blockSize = (size_t)info.stepMemSize * 2 + 0x370000 + 8;
        ASSERT_TRUE(patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1));
        EXPECT_TRUE(out.bytes == newData);
        EXPECT_GE(loaderBatches(oldIn.reads), coversPerStep == 1000 ? 3u : 6u);
        // In full batches the long covers (1.2 MB) stay uncached and are read directly; a batch that
        // fits whole caches all of its covers.
        size_t directReads = 0;
        for (const RecordingInput::Read& r : oldIn.reads) directReads += r.pos % 4096 != 0 ? 1 : 0;
        EXPECT_EQ(directReads > 0, coversPerStep == 1000);
    }
}

TEST(PatchSingleStreamStepCache, OldDataAbove4GiBUses64BitRecords) {
    // The covers lie on both sides of 2^32: at 1 MiB, at 4.5 GiB + 77, exactly at 4 GiB and in the
    // last 30000 bytes, not in ascending order. Adding 12345 puts the end of the old data off the
    // 4096 grid, so the last cover ends inside a partial block.
    const kavren_StreamPos_t oldSize = ((kavren_StreamPos_t)5 << 30) + 12345;
    const OldData old = OldData::generated(oldSize);
    std::vector<kavren_TCover> covers = {{(kavren_StreamPos_t)1 << 20, 0, 50000},
                                         {((kavren_StreamPos_t)9 << 29) + 77, 50010, 60000},
                                         {(kavren_StreamPos_t)1 << 32, 110010, 40000},
                                         {oldSize - 30000, 150020, 30000}};
    Bytes newData = randomBytes(180030, 12);
    for (const kavren_TCover& c : covers)
        for (kavren_StreamPos_t i = 0; i < c.length; ++i) newData[c.newPos + i] = old.at(c.oldPos + i) ^ (i % 3);
    const Bytes diff = makeSingleDiff(old, newData, covers);
    RecordingInput oldIn(nullptr, oldSize);
    MemInput diffIn(diff);
    MemOutput out(newData.size());
    TestListener listener(kCheckExtraMem);
    ASSERT_TRUE(patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1));
    EXPECT_TRUE(out.bytes == newData);
    for (const RecordingInput::Read& r : oldIn.reads) EXPECT_EQ(r.pos % 4096, 0u);  // all covers were cached
}

TEST(PatchSingleStreamStepCache, FailedOldReadsFailThePatch) {
    const ManyCovers many(30, 9000000);
    const Bytes oldData = randomBytes(many.oldSize, 8);
    const Bytes newData = many.newData(oldData);
    const Bytes diff = makeSingleDiff(oldData, newData, many.covers);
    // The old data is too large to be loaded whole, so the reads serve the step cache or single
    // covers. The failure moves from the first read to later ones, and it must end the patch with
    // false even when earlier reads succeeded.
    for (size_t failAt : {0, 1, 5, 20}) {
        RecordingInput oldIn(&oldData, 0);
        oldIn.failAt = failAt;
        MemInput diffIn(diff);
        MemOutput out(newData.size());
        TestListener listener(kCheckExtraMem);
        EXPECT_FALSE(patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1))
            << failAt;
    }
}

}  // namespace

// ---- LZMA2-compressed payloads

namespace {

struct Lzma2Case {
    Lzma2Case() : oldData(randomBytes(200000, 31)) {
        // Old positions advance by 7919 modulo 190000, so a cover ends below 193000, inside the
        // 200000 old bytes. In the new data 3000 covered bytes alternate with 100 literal ones,
        // and 150 literals trail the last cover, which ends at 185900.
        for (size_t i = 0; i < 60; ++i) covers.push_back({(i * 7919) % 190000, i * 3100, 3000});
        newData = randomBytes(60 * 3100 + 50, 32);
        for (const kavren_TCover& c : covers)
            for (size_t i = 0; i < c.length; ++i) newData[c.newPos + i] = oldData[c.oldPos + i] + (i % 100 == 0);
        SingleDiffOptions opt;
        opt.coversPerStep = 5;
        // stored and diff share covers and step size and differ in compression, so the type and
        // the compressor must be set only after stored is made. TruncatedOrUndecodablePayloadFails
        // relies on this when it puts the plain payload behind the compressed diff's header
        // values.
        stored = makeSingleDiff(oldData, newData, covers, opt);
        opt.typeName = "lzma2";
        opt.compress = lzma2Compress;
        diff = makeSingleDiff(oldData, newData, covers, opt);
        MemInput in(diff);
        getSingleCompressedDiffInfo(&info, &in.stream, 0);
    }
    Bytes oldData, newData, stored, diff;
    std::vector<kavren_TCover> covers;
    kavren_singleCompressedDiffInfo info;
};

TEST(PatchSingleStreamLzma2, CompressedPayloadOfManyStepsPatches) {
    const Lzma2Case c;
    // A compressedSize of 0 would mean a payload stored plain, and the test would pass without
    // using the decoder.
    ASSERT_GT(c.info.compressedSize, 0u);
    kavren_TDecompress* plugin = lzma2DecompressPlugin_forVerify();
    for (size_t extra : {kModuleExtraMem, kCheckExtraMem}) {
        Bytes out;
        EXPECT_TRUE(patchSingle(c.oldData, c.diff, out, extra, plugin));
        EXPECT_TRUE(out == c.newData);
    }
    ForwardOnlyInput diffIn(c.diff);
    MemInput oldIn(c.oldData);
    MemOutput out(c.newData.size());
    TestListener listener(kModuleExtraMem, plugin);
    EXPECT_TRUE(patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1));
    EXPECT_TRUE(out.bytes == c.newData);
}

TEST(PatchSingleStreamLzma2, TruncatedOrUndecodablePayloadFails) {
    const Lzma2Case c;
    TLzma2DecompressPlugin lzma2;
    lzma2DecompressPlugin_init(&lzma2);
    kavren_TDecompress& plugin = lzma2.base;
    // The compressed payload without its last 10 bytes, declared as such: the decoder runs dry.
    MemInput in(c.stored);
    kavren_singleCompressedDiffInfo storedInfo;
    ASSERT_TRUE(getSingleCompressedDiffInfo(&storedInfo, &in.stream, 0));
    const Bytes compressed(c.diff.begin() + c.info.diffDataPos, c.diff.end());
    const Bytes cutPayload(compressed.begin(), compressed.end() - 10);
    // The declared compressed size matches the cut payload, so comparing sizes finds nothing
    // wrong. The failure has to come from decoding, which cannot deliver the full
    // uncompressedSize.
    const Bytes cut = rawSingleDiff(c.info.newDataSize, c.info.oldDataSize, c.info.coverCount, c.info.stepMemSize,
                                    cutPayload, c.info.uncompressedSize, cutPayload.size(), "lzma2");
    // The plain payload declared as compressed: not an LZMA2 stream.
    const Bytes plainPayload(c.stored.begin() + storedInfo.diffDataPos, c.stored.end());
    const Bytes notLzma2 = rawSingleDiff(c.info.newDataSize, c.info.oldDataSize, c.info.coverCount, c.info.stepMemSize,
                                         plainPayload, plainPayload.size(), plainPayload.size() - 1, "lzma2");
    for (const Bytes* diff : {&cut, &notLzma2}) {
        Bytes out;
        EXPECT_FALSE(patchSingle(c.oldData, *diff, out, kModuleExtraMem, &plugin));
    }
    Bytes out;
    EXPECT_FALSE(patchSingle(c.oldData, c.diff, out, kModuleExtraMem, nullptr));
}

}  // namespace
