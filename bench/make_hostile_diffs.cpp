// make_hostile_diffs.cpp: writes the hostile diffs of test/unit/hostile_diffs.h, both variants of
// each attack class, for bench/hostile.js. Built with the tests (target vorlix_hostile_diffs).
//   build/vorlix_hostile_diffs DIR
// writes DIR/<n>.diff and DIR/<n>.old for each case, and DIR/manifest.json listing them.
#include <cstdio>
#include <fstream>
#include <string>

#include "hostile_diffs.h"

using hostile::Format;
using hostile::THostileCase;

// Turns generated test cases into numbered file pairs and one JSON list describing them. The main
// loop builds the cases twice, limited and then not, and for each case writes the diff and its old
// data before adding an entry to the list. The running number both names the files and tells the
// first entry from later ones. The list is kept in memory and written after the last case.
static void writeBytes(const std::string& path, const hostile::Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vorlix_hostile_diffs DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::string manifest = "[\n";
    int n = 0;
    // The number runs on across both rounds: eleven cases each, so 0 to 10 are the limited ones
    // and 11 to 21 the others.
    for (bool isLimited : {true, false}) {
        const THostileCase cases[] = {
            hostile::emptyStepsBeyondOutput(),
            hostile::emptyStepsWithinBounds(isLimited),
            hostile::zeroLengthCoversBeyondOutput(),
            hostile::zeroLengthCoversWithinCount(isLimited, Format::single),
            hostile::zeroLengthCoversWithinCount(isLimited, Format::compressed),
            hostile::largestDictionary(isLimited, Format::single),
            hostile::largestDictionary(isLimited, Format::compressed),
            hostile::tinyDiffLargeOutput(isLimited, Format::single),
            hostile::tinyDiffLargeOutput(isLimited, Format::compressed),
            hostile::seekStorm(Format::single),
            hostile::seekStorm(Format::compressed),
        };
        for (const THostileCase& c : cases) {
            const std::string base = dir + "/" + std::to_string(n);
            writeBytes(base + ".diff", c.diff);
            // A case holds just the size of its old data, so the bytes are generated here from
            // that size and the shared seed.
            writeBytes(base + ".old", patch_test::randomBytes(c.oldSize, hostile::kOldSeed));
            char line[512];
            // Every entry but the first brings its own comma in front, so the list never ends in
            // one, which JSON forbids.
            snprintf(line, sizeof(line),
                     "%s  {\"name\": \"%s\", \"format\": \"%s\", \"limited\": %s, \"diff\": \"%s.diff\", "
                     "\"old\": \"%s.old\", \"diffBytes\": %zu, \"valid\": %s, \"newBytes\": %zu}",
                     n == 0 ? "" : ",\n", c.name.c_str(), c.format == Format::single ? "single" : "compressed",
                     isLimited ? "true" : "false", base.c_str(), base.c_str(), c.diff.size(),
                     c.isValid ? "true" : "false", c.expectedNew.size());
            manifest += line;
            ++n;
        }
    }
    manifest += "\n]\n";
    std::ofstream(dir + "/manifest.json") << manifest;
    return 0;
}
