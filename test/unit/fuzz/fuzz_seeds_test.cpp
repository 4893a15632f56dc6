// Every file of the fuzz corpora (the seeds and the inputs the fuzzers found) runs through all four
// fuzz target bodies: none may crash or abort; patching itself may fail.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../../fuzz/patch_fuzzers.h"
#include "../../../fuzz/tree_fuzzers.h"

namespace {

// The repository's fuzz/corpus, found from this file's folder (CMake compiles it by its absolute path).
const std::string kCorpusDir =
    std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../../../fuzz/corpus";

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return files;
}

TEST(FuzzSeeds, EverySeedRunsThroughEveryTarget) {
    size_t count = 0;
    for (const std::string& target : filesIn(kCorpusDir)) {
        for (const std::string& file : filesIn(target)) {
            SCOPED_TRACE(file);
            std::ifstream in(file, std::ios::binary);
            const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            vorlix_fuzz::fuzzSingleStream(data.data(), data.size());
            vorlix_fuzz::fuzzCompressed(data.data(), data.size());
            vorlix_fuzz::fuzzVerify(data.data(), data.size());
            vorlix_fuzz::fuzzTreeDiff(data.data(), data.size());
            ++count;
        }
    }
    EXPECT_GT(count, 20u);
}

}  // namespace
