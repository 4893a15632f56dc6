// compressed_fuzz.cpp: the compressed diff patcher of the module's patchStream, with the LZMA2
// plugin attached (patch_fuzzers.h).
#include "patch_fuzzers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorlix_fuzz::fuzzCompressed(data, size);
    return 0;
}
