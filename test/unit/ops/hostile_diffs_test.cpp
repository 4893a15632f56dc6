// The hostile-diff suite: every attack class of hostile_diffs.h through all three patch operations,
// with maxOutputBytes and maxWorkingMemoryBytes of 1 MiB each and with the module's defaults. Each
// run is a child process with a memory limit and a generous kill timeout; the suite asserts how it
// ended (which check refused the diff, or that a valid one patched correctly) and its peak memory,
// never its time (bench/hostile.js measures that).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "hostile_diffs.h"
#include "operation_error.h"
#include "operations.h"
#include "temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORLIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLIX_TEST_ASAN 1
#endif
#endif

namespace {

using hostile::Bytes;
using hostile::Format;
using hostile::THostileCase;
using vorlix::KavrenLimits;

// A run that does not end by then hangs; the bound is far above any time a refusal takes.
const int kKillSeconds = 120;
const uint64_t kMaxRssBytes = 150 * hostile::kMiB;
const rlim_t kAddressSpaceLimit = (rlim_t)6 * hostile::kGiB;

struct TChildOutcome {
    bool isExited = false;  // false: killed by a signal (a crash, or the timeout)
    int exitCode = -1;
    std::string report;  // what the child wrote: "error <reason> <message>" or "ok <matches|differs>"
    uint64_t maxRssBytes = 0;
};

// Runs body in a child process and collects its report, how it ended and its peak RSS.
TChildOutcome runInChild(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
#ifndef VORLIX_TEST_ASAN
        const rlimit limit = {kAddressSpaceLimit, kAddressSpaceLimit};
        setrlimit(RLIMIT_AS, &limit);
#endif
        const std::string report = body();
        if (write(pipeFds[1], report.data(), report.size()) < 0) _exit(3);
        _exit(0);
    }
    close(pipeFds[1]);
    TChildOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kKillSeconds);
    int status = 0;
    rusage usage = {};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char buf[512];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof(buf))) > 0;) outcome.report.append(buf, (size_t)n);
    close(pipeFds[0]);
    outcome.isExited = WIFEXITED(status);
    outcome.exitCode = outcome.isExited ? WEXITSTATUS(status) : -1;
    outcome.maxRssBytes = (uint64_t)usage.ru_maxrss * 1024;
    return outcome;
}

// What a patch ended with, as the child reports it.
std::string reportOf(const std::function<Bytes()>& patch, const Bytes& expected) {
    try {
        return patch() == expected ? "ok matches" : "ok differs";
    } catch (const vorlix::TOperationError& e) {
        return "error " + e.details().reason + " " + e.what();
    } catch (const std::exception& e) {
        return std::string("error - ") + e.what();
    }
}

enum class Patcher { patch, patchSingleStream, patchStream };

struct TVariant {
    const char* name;
    bool isLimited;
    KavrenLimits memoryLimits;  // of patch
    KavrenLimits fileLimits;    // of the file patchers
};
const TVariant kVariants[] = {
    {"limits of 1 MiB", true, {hostile::kMiB, hostile::kMiB}, {hostile::kMiB, hostile::kMiB}},
    {"default limits", false, {2 * hostile::kGiB, 256 * hostile::kMiB}, {16 * hostile::kGiB, 256 * hostile::kMiB}},
};

struct TSuiteCase {
    THostileCase hostile;
    std::string expectedReason;  // empty: a valid diff that must patch to its new data
};

// The cases of a variant, each with the check that must refuse it.
std::vector<TSuiteCase> casesOf(const TVariant& v) {
    const bool limited = v.isLimited;
    std::vector<TSuiteCase> cases = {
        {hostile::emptyStepsBeyondOutput(), "payload_exceeds_output"},
        {hostile::emptyStepsWithinBounds(limited), "payload_outgrows_output"},
        {hostile::zeroLengthCoversBeyondOutput(), "cover_count_exceeds_output"},
        {hostile::tinyDiffLargeOutput(limited, Format::single), "payload_read_failed"},
        {hostile::tinyDiffLargeOutput(limited, Format::compressed), "payload_read_failed"},
        {hostile::largestDictionary(limited, Format::single), "decoder_memory_limit"},
        {hostile::largestDictionary(limited, Format::compressed), limited ? "" : "decoder_memory_limit"},
    };
    for (Format format : {Format::single, Format::compressed}) {
        cases.push_back({hostile::zeroLengthCoversWithinCount(limited, format), "empty_cover_not_last"});
        // Ten million bytes of new data: beyond 1 MiB, and a valid diff within the defaults.
        cases.push_back({hostile::seekStorm(format), limited ? "output_limit" : ""});
    }
    return cases;
}

// The patch of one case through one patcher, in the child.
Bytes patchWith(Patcher patcher, const TempDir& dir, const TSuiteCase& c, const TVariant& v) {
    const Bytes old = patch_test::randomBytes(c.hostile.oldSize, hostile::kOldSeed);
    if (patcher == Patcher::patch) {
        Bytes out;
        vorlix::kavren(old.data(), old.size(), c.hostile.diff.data(), c.hostile.diff.size(), out, v.memoryLimits);
        return out;
    }
    const std::string oldPath = dir.file("old"), diffPath = dir.file("diff"), outPath = dir.file("out");
    writeFile(oldPath, std::string(old.begin(), old.end()));
    writeFile(diffPath, std::string(c.hostile.diff.begin(), c.hostile.diff.end()));
    if (patcher == Patcher::patchSingleStream)
        vorlix::kavren_single_stream(oldPath.c_str(), diffPath.c_str(), outPath.c_str(), v.fileLimits);
    else
        vorlix::kavren_stream(oldPath.c_str(), diffPath.c_str(), outPath.c_str(), v.fileLimits);
    const std::string out = readFile(outPath);
    return Bytes(out.begin(), out.end());
}

TEST(HostileDiffs, EveryAttackEndsAsTheCheckMeantForItWithinItsMemory) {
    for (const TVariant& v : kVariants) {
        for (const TSuiteCase& c : casesOf(v)) {
            const std::vector<Patcher> patchers = c.hostile.format == Format::single
                                                      ? std::vector<Patcher>{Patcher::patch, Patcher::patchSingleStream}
                                                      : std::vector<Patcher>{Patcher::patchStream};
            for (Patcher patcher : patchers) {
                const char* patcherName = patcher == Patcher::patch               ? "patch"
                                          : patcher == Patcher::patchSingleStream ? "patchSingleStream"
                                                                                  : "patchStream";
                SCOPED_TRACE(std::string(v.name) + ", " + c.hostile.name + ", " + patcherName);
                TempDir dir;
                const TChildOutcome outcome = runInChild(
                    [&] { return reportOf([&] { return patchWith(patcher, dir, c, v); }, c.hostile.expectedNew); });
                ASSERT_TRUE(outcome.isExited && outcome.exitCode == 0)
                    << "killed, crashed or timed out: " << outcome.report;
                if (c.expectedReason.empty())
                    EXPECT_EQ(outcome.report, "ok matches");
                else
                    EXPECT_EQ(outcome.report.substr(0, outcome.report.find(' ', 6)), "error " + c.expectedReason)
                        << outcome.report;
                    // Nothing the diff declares makes a patch take more than what it is allowed.
#ifndef VORLIX_TEST_ASAN
                EXPECT_LT(outcome.maxRssBytes, kMaxRssBytes);
#endif
                EXPECT_EQ(dir.list().size(), c.hostile.format == Format::single && patcher == Patcher::patch ? 0u
                                             : c.expectedReason.empty()                                      ? 3u
                                                                                                             : 2u)
                    << "a refused patch leaves no output or temporary file";
            }
        }
    }
}

}  // namespace
