// The call control: passes and their progress, the watched streams, and the operations run under
// a control: each one's progress ends exactly at the total it announced, a call canceled before it
// starts does nothing, and one canceled while it runs fails with ABORT_ERR and leaves no file.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "call_control.h"
#include "operation_error.h"
#include "operations.h"
#include "patch/streams.h"
#include "patch_test_support.h"
#include "temp_dir.h"

namespace {

using namespace patch_test;

// Drives a kavren_TCallControl by hand, then through watched streams, and then through a table of
// operations that the last three tests loop over. Each table entry pairs a run function with a
// formula for the total that run should announce. Every turn of those loops builds its own
// TOperationFiles and control, so no output, diff or canceled state carries over to the next. The
// tests read progressTotal and progressDone directly and recognize a cancellation by its error
// code.
TEST(CallControl, PassesFollowEachOtherAndProgressOnlyRises) {
    kavren_TCallControl control;
    // A control holds this value until setTotal is called, which is how a later test can tell that
    // an operation never began.
    EXPECT_EQ(control.progressTotal.load(), kavren_kNullStreamPos);
    kavren_TCallControl_setTotal(&control, 1000);
    kavren_TCallControl_beginPass(&control, 400);
    kavren_TCallControl_reportPass(&control, 1, 2);  // half of the pass
    EXPECT_EQ(control.progressDone.load(), 200u);
    // A quarter of the pass would be 100, below the 200 already reported, so the higher value
    // stays.
    kavren_TCallControl_reportPass(&control, 1, 4);  // never back
    EXPECT_EQ(control.progressDone.load(), 200u);
    kavren_TCallControl_beginPass(&control, 600);  // the first pass counts as done
    EXPECT_EQ(control.progressDone.load(), 400u);
    // The pass is complete, so the result is 400 + 600 = 1000; multiplying 600 by the reported
    // count in 64 bits would wrap.
    kavren_TCallControl_reportPass(&control, ~0ull, ~0ull);  // no overflow in the scaling
    EXPECT_EQ(control.progressDone.load(), 1000u);
    kavren_TCallControl_beginPass(&control, 500);  // passes beyond the total stay at it
    // The pass size reported here is 0, so the scaling must also cope with a zero divisor. The
    // passes now add up to 1500, and progress is held at 1000.
    kavren_TCallControl_reportPass(&control, 7, 0);
    EXPECT_EQ(control.progressDone.load(), 1000u);

    // A null control is nobody's: nothing to report, never canceled.
    kavren_TCallControl_beginPass(nullptr, 1);
    kavren_TCallControl_reportPass(nullptr, 1, 1);
    kavren_TCallControl_cancel(nullptr);
    EXPECT_FALSE(kavren_TCallControl_isCanceled(nullptr));
    EXPECT_NO_THROW(mordu_throwIfCanceled(nullptr));
    kavren_TCallControl_cancel(&control);
    EXPECT_THROW(mordu_throwIfCanceled(&control), mordu_TCallCanceled);
}

TEST(CallControl, WatchedStreamsReportTheirEndsAndRefuseOnceCanceled) {
    const Bytes data = randomBytes(1000, 3);
    kavren_TStreamInput source;
    mem_as_hStreamInput(&source, data.data(), data.data() + data.size());
    Bytes outBytes(1000);
    kavren_TStreamOutput target;
    mem_as_hStreamOutput(&target, outBytes.data(), outBytes.data() + outBytes.size());
    // Without a control, init hands back the stream it was given and needs no watcher object, so
    // an unwatched call uses its streams directly.
    EXPECT_EQ(kavren_TWatchedStreamInput_init(nullptr, &source, nullptr, 0, 0), &source);
    EXPECT_EQ(kavren_TWatchedStreamOutput_init(nullptr, &target, nullptr), &target);

    kavren_TCallControl control;
    kavren_TCallControl_setTotal(&control, 2000);
    kavren_TCallControl_beginPass(&control, 1000);
    kavren_TWatchedStreamInput watchedIn;
    // This stream is the second half of what the pass reads: its reads count from 1000 of 2000.
    const kavren_TStreamInput* in = kavren_TWatchedStreamInput_init(&watchedIn, &source, &control, 1000, 2000);
    Bytes buf(100);
    ASSERT_TRUE(in->read(in, 100, buf.data(), buf.data() + 100));
    // Progress follows the position where a read ends, not the number of bytes read: 1000 + 200 is
    // 1200 of 2000, and that share of a pass of 1000 is 600.
    EXPECT_EQ(control.progressDone.load(), 600u);
    kavren_TCallControl_beginPass(&control, 1000);
    kavren_TWatchedStreamOutput watchedOut;
    const kavren_TStreamOutput* out = kavren_TWatchedStreamOutput_init(&watchedOut, &target, &control);
    ASSERT_TRUE(out->write(out, 0, buf.data(), buf.data() + 100));
    // The new pass counts the earlier one as complete, so it starts from 1000 although only 600
    // was reported. The write ends at 100 of the target's 1000 bytes, which adds 100.
    EXPECT_EQ(control.progressDone.load(), 1100u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), outBytes.begin()));

    kavren_TCallControl_cancel(&control);
    // Both ranges lie inside their streams, so only the cancellation can make these calls return
    // false.
    EXPECT_FALSE(in->read(in, 0, buf.data(), buf.data() + 1));
    EXPECT_FALSE(out->write(out, 100, buf.data(), buf.data() + 1));
    EXPECT_EQ(control.progressDone.load(), 1100u);
}

// The seven operations on files of one directory, under a control.
struct TOperationFiles {
    TOperationFiles() {
        writeFile(oldPath, std::string(oldData.begin(), oldData.end()));
        writeFile(newPath, std::string(newData.begin(), newData.end()));
    }
    // Members are initialized in the order they are declared: newData copies from oldData and the
    // paths come from dir, so dir and oldData must stay ahead of them. The constructor's body
    // writes the files once all of them exist.
    TempDir dir;
    const Bytes oldData = randomBytes(300000, 1);
    const Bytes newData = [this] {
        // The new data is the first 200000 old bytes followed by 150000 other random bytes, 350000
        // in all, so a diff has both a long match and data found nowhere in the old file.
        Bytes b(oldData.begin(), oldData.begin() + 200000);
        const Bytes tail = randomBytes(150000, 2);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    }();
    const std::string oldPath = dir.file("old"), newPath = dir.file("new");
};

// 4 GiB of output and 256 MiB of working memory; the output limit is far above the 350000 bytes a
// patch rebuilds here.
const vorlix::KavrenLimits kLimits = {1ull << 32, 1ull << 28};

// run's threads are the diff operations' threads option; the patches take none.
struct TControlledOperation {
    const char* name;
    uint64_t (*expectedTotal)(const TOperationFiles& f);
    // These are plain function pointers, so the lambdas in the table cannot capture; what they
    // need comes through f.
    void (*run)(const TOperationFiles& f, kavren_TCallControl* control, size_t threads);
};

// With these files, 300000 + 3 * 350000 = 1350000.
uint64_t diffTotal(const TOperationFiles& f) { return f.oldData.size() + 3 * f.newData.size(); }
// The window diff announces the new size once more than the others: 300000 + 4 * 350000 = 1700000.
uint64_t windowTotal(const TOperationFiles& f) { return f.oldData.size() + 4 * f.newData.size(); }
uint64_t patchTotal(const TOperationFiles& f) { return f.newData.size(); }

// The patches apply a diff of their format made first, without a control.
const TControlledOperation kOperations[] = {
    {"mordu", diffTotal,
     [](const TOperationFiles& f, kavren_TCallControl* control, size_t threads) {
         std::vector<unsigned char> diff;
         vorlix::mordu(f.oldData.data(), f.oldData.size(), f.newData.data(), f.newData.size(), diff, 1, {threads},
                       control);
     }},
    {"mordu_single_stream", diffTotal,
     [](const TOperationFiles& f, kavren_TCallControl* control, size_t threads) {
         vorlix::mordu_single_stream(f.oldPath.c_str(), f.newPath.c_str(), f.dir.file("out").c_str(), 1, {threads},
                                     control);
     }},
    {"mordu_stream", diffTotal,
     [](const TOperationFiles& f, kavren_TCallControl* control, size_t threads) {
         vorlix::mordu_stream(f.oldPath.c_str(), f.newPath.c_str(), f.dir.file("out").c_str(), 1, {threads}, control);
     }},
    {"mordu_window", windowTotal,
     [](const TOperationFiles& f, kavren_TCallControl* control, size_t threads) {
         vorlix::mordu_window(f.oldPath.c_str(), f.newPath.c_str(), f.dir.file("out").c_str(), 65536, 1, {threads},
                              control);
     }},
    {"kavren", patchTotal,
     [](const TOperationFiles& f, kavren_TCallControl* control, size_t threads) {
         (void)threads;
         std::vector<unsigned char> diff, rebuilt;
         vorlix::mordu(f.oldData.data(), f.oldData.size(), f.newData.data(), f.newData.size(), diff, 1);
         vorlix::kavren(f.oldData.data(), f.oldData.size(), diff.data(), diff.size(), rebuilt, kLimits, control);
     }},
    {"kavren_single_stream", patchTotal,
     [](const TOperationFiles& f, kavren_TCallControl* control, size_t threads) {
         (void)threads;
         const std::string diff = f.dir.file("diff");
         // A diff already in the directory is reused. A test can therefore run once without a
         // control to make it, and a second run goes straight to the patch under test.
         if (!pathExists(diff)) vorlix::mordu_single_stream(f.oldPath.c_str(), f.newPath.c_str(), diff.c_str(), 1);
         vorlix::kavren_single_stream(f.oldPath.c_str(), diff.c_str(), f.dir.file("out").c_str(), kLimits, control);
     }},
    {"kavren_stream", patchTotal,
     [](const TOperationFiles& f, kavren_TCallControl* control, size_t threads) {
         (void)threads;
         const std::string diff = f.dir.file("diff");
         if (!pathExists(diff)) vorlix::mordu_stream(f.oldPath.c_str(), f.newPath.c_str(), diff.c_str(), 1);
         vorlix::kavren_stream(f.oldPath.c_str(), diff.c_str(), f.dir.file("out").c_str(), kLimits, control);
     }},
};

// The code of the error run throws; "" when it returns.
template <class F>
std::string thrownCode(F&& run) {
    // Only TOperationError is caught, so an exception of another type still leaves this function.
    try {
        run();
    } catch (const vorlix::TOperationError& e) {
        return e.details().code;
    }
    return "";
}

TEST(CallControl, EveryOperationsProgressEndsAtItsTotal) {
    for (const TControlledOperation& op : kOperations) {
        for (size_t threads : {1, 4}) {
            SCOPED_TRACE(std::string(op.name) + ", threads " + std::to_string(threads));
            TOperationFiles files;
            kavren_TCallControl control;
            op.run(files, &control, threads);
            // The announced total is checked against the formula as well, since the next check
            // alone would also pass if an operation announced a wrong total and ended at it.
            EXPECT_EQ(control.progressTotal.load(), op.expectedTotal(files));
            EXPECT_EQ(control.progressDone.load(), control.progressTotal.load());
        }
    }
}

TEST(CallControl, ACallCanceledBeforeItStartsDoesNothing) {
    for (const TControlledOperation& op : kOperations) {
        SCOPED_TRACE(op.name);
        TOperationFiles files;
        kavren_TCallControl control;
        kavren_TCallControl_cancel(&control);
        // The prefix with its underscore picks the two patches that keep their diff in a file;
        // "kavren" itself builds its diff in memory. This run also leaves "out" behind, so the
        // listing is taken after it.
        if (std::string(op.name).rfind("kavren_", 0) == 0) op.run(files, nullptr, 1);  // makes its diff
        const std::vector<std::string> ready = files.dir.list();
        EXPECT_EQ(thrownCode([&] { op.run(files, &control, 1); }), vorlix::errorCode::kAborted);
        EXPECT_EQ(files.dir.list(), ready);
        EXPECT_EQ(control.progressTotal.load(), kavren_kNullStreamPos) << "it started";
    }
}

TEST(CallControl, ACallCanceledWhileItRunsFailsAndLeavesNoFile) {
    // A watcher thread cancels each call once it has made some progress; with threads, the call's
    // own threads stop too.
    for (const TControlledOperation& op : kOperations) {
        // Without the underscore, the prefix matches all three patches.
        if (std::string(op.name).rfind("kavren", 0) == 0) continue;  // too quick to catch: see the JavaScript tests
        for (size_t threads : {1, 4}) {
            SCOPED_TRACE(std::string(op.name) + ", threads " + std::to_string(threads));
            TOperationFiles files;
            kavren_TCallControl control;
            std::atomic<bool> isDone{false};
            // The watcher spins until progress leaves 0, so that the cancellation reaches a call
            // already under way.
            std::thread watcher([&] {
                while (!isDone && control.progressDone.load() == 0) std::this_thread::yield();
                kavren_TCallControl_cancel(&control);
            });
            const std::string code = thrownCode([&] { op.run(files, &control, threads); });
            // This must come before the join: if the call ended without any progress, the watcher
            // would otherwise spin forever and the join would not return.
            isDone = true;
            watcher.join();
            EXPECT_EQ(code, vorlix::errorCode::kAborted);
            // Only the two inputs may remain, neither "out" nor a temporary file; the comparison
            // also depends on the order in which list() returns the names.
            EXPECT_EQ(files.dir.list(), (std::vector<std::string>{"new", "old"}));
        }
    }
}

}  // namespace
