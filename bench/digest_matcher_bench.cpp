// digest_matcher_bench.cpp: throughput and memory of the block digest matcher on a generated pair
// held in memory: old data of random bytes, new data made from it by scattered edits and moves.
//
// Build and run from the repository root:
//   d=engine/diff/private_diff/limit_mem_diff; g++ -O2 -std=c++17 -Iengine -o build/digest_matcher_bench \
//     bench/digest_matcher_bench.cpp $d/digest_matcher.cpp $d/digest_match_private_types.cpp $d/adler_roll.cpp \
//     engine/diff/private_diff/covers.cpp engine/patch/streams.cpp engine/patch/uint_codec.cpp \
//   && ./build/digest_matcher_bench [MiB] [zeros]
// The optional MiB (default 256) sets the size of both inputs. The second argument picks a variant:
// "zeros" makes a quarter of the old data runs of zero bytes (many equal block digests), "unrelated"
// makes the new data random too, so that every new byte goes through the roll and filter test.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "diff/private_diff/limit_mem_diff/digest_matcher.h"
#include "patch/streams.h"

using namespace mordu_private;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long maxRssKiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Copies runs of the old data with an edit between runs: replaced, inserted or deleted bytes, and
// now and then a run taken from elsewhere in the old data.
std::vector<kavren_byte> makeNew(const std::vector<kavren_byte>& old, std::mt19937_64& rng) {
    std::vector<kavren_byte> out;
    out.reserve(old.size() + old.size() / 64);
    size_t pos = 0;
    while (pos < old.size() && out.size() < old.size()) {
        const size_t run = std::min<size_t>(4096 + rng() % 200000, old.size() - pos);
        size_t from = pos;
        if (rng() % 16 == 0) from = rng() % (old.size() - run + 1);  // moved data
        out.insert(out.end(), old.begin() + from, old.begin() + from + run);
        pos += run;
        switch (rng() % 3) {
            case 0:
                for (int i = rng() % 64; i >= 0; --i) out.push_back((kavren_byte)rng());
                break;  // inserted
            case 1:
                pos += rng() % 64;
                break;  // deleted
            default:
                for (int i = rng() % 64; i >= 0 && pos < old.size(); --i, ++pos) out.push_back((kavren_byte)rng());
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? (size_t)atol(argv[1]) : 256;
    const char* variant = argc > 2 ? argv[2] : "edits";
    const bool isZeroRuns = strcmp(variant, "zeros") == 0;
    std::mt19937_64 rng(42);
    std::vector<kavren_byte> oldData(mib << 20);
    for (size_t i = 0; i + 8 <= oldData.size(); i += 8) {
        const uint64_t v = rng();
        memcpy(&oldData[i], &v, 8);
    }
    if (isZeroRuns) {
        for (size_t i = 0; i < oldData.size(); i += 1 << 20) memset(&oldData[i], 0, 1 << 18);
    }
    std::vector<kavren_byte> newData = makeNew(oldData, rng);
    if (strcmp(variant, "unrelated") == 0) {
        for (kavren_byte& b : newData) b = (kavren_byte)rng();
    }
    const long rssBefore = maxRssKiB();

    kavren_TStreamInput oldStream, newStream;
    mem_as_hStreamInput(&oldStream, oldData.data(), oldData.data() + oldData.size());
    mem_as_hStreamInput(&newStream, newData.data(), newData.data() + newData.size());

    auto t0 = std::chrono::steady_clock::now();
    TDigestMatcher matcher(&oldStream, &newStream, 64, mordu_kDefaultMTSets);
    const double buildSeconds = seconds(t0);
    std::vector<kavren_TCover> covers;
    t0 = std::chrono::steady_clock::now();
    matcher.search_cover(covers);
    const double scanSeconds = seconds(t0);
    const long rssAfter = maxRssKiB();

    size_t covered = 0;
    for (const kavren_TCover& c : covers) {
        if (memcmp(&oldData[c.oldPos], &newData[c.newPos], c.length) != 0) {
            printf("cover {%llu, %llu, %llu} is not an exact match\n", (unsigned long long)c.oldPos,
                   (unsigned long long)c.newPos, (unsigned long long)c.length);
            return 1;
        }
        covered += c.length;
    }
    const double newMiB = newData.size() / 1048576.0;
    printf("old %zu MiB, new %.1f MiB (%s), block %zu, %llu blocks\n", mib, newMiB, variant, matcher.blockSize(),
           (unsigned long long)matcher.blockCount());
    printf("hash+sort old: %.2f s (%.0f MB/s of old data)\n", buildSeconds, oldData.size() / 1e6 / buildSeconds);
    printf("scan new:      %.2f s (%.0f MB/s of new data)\n", scanSeconds, newData.size() / 1e6 / scanSeconds);
    printf("covers: %zu, covering %.2f%% of the new data\n", covers.size(), 100.0 * covered / newData.size());
    printf("matcher memory (peak RSS growth): %.1f MiB = %.2f bytes per old block\n", (rssAfter - rssBefore) / 1024.0,
           (rssAfter - rssBefore) * 1024.0 / matcher.blockCount());
    return 0;
}
