// verify_fuzz.cpp: every cache plan of both patchers against each other, and the
// verification of what they produce (patch_fuzzers.h).
#include "patch_fuzzers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorlix_fuzz::fuzzVerify(data, size);
    return 0;
}
