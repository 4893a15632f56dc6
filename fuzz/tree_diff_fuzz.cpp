// tree_diff_fuzz.cpp: the checks of a tree diff before anything is written (tree_fuzzers.h).
#include "tree_fuzzers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorlix_fuzz::fuzzTreeDiff(data, size);
    return 0;
}
