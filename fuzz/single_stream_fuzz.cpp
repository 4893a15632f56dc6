// single_stream_fuzz.cpp: the single-stream patcher over memory streams, with the LZMA2 plugin
// attached, in the module's memory plan and the verification's (patch_fuzzers.h).
#include "patch_fuzzers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorlix_fuzz::fuzzSingleStream(data, size);
    return 0;
}
