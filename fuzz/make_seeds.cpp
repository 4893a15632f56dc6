// make_seeds.cpp: writes the seed corpora of the patch fuzz targets: the example diffs of both
// formats, diffs with many covers and steps, LZMA2-compressed payloads and sections, and diffs whose
// old data is large enough for every cache plan. Old data is the fuzzers' generated old data.
// Usage: fuzz_make_seeds <corpus dir>   (writes <dir>/<target>/<name>)
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "fuzz_common.h"
#include "patch_test_support.h"

using namespace patch_test;

namespace {

Bytes oldBytes(size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = vorlix_fuzz::oldByte(i);
    return out;
}

// New data made of covers of old (with a few changed bytes) and literal bytes between them.
Bytes newFromCovers(const Bytes& old, const std::vector<kavren_TCover>& covers, size_t newSize, uint32_t seed) {
    Bytes out = randomBytes(newSize, seed);
    for (const kavren_TCover& c : covers)
        for (size_t i = 0; i < c.length; ++i) out[c.newPos + i] = (kavren_byte)(old[c.oldPos + i] + (i % 61 == 5));
    return out;
}

std::vector<kavren_TCover> scatteredCovers(size_t oldSize, size_t count, size_t length, size_t gap) {
    std::vector<kavren_TCover> covers;
    for (size_t i = 0; i < count; ++i)
        covers.push_back({((i * 7919) % count) * ((oldSize - length) / count), i * (length + gap), length});
    return covers;
}

void writeFile(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const Bytes abc = bytesOf("ABCDEFGH"), abcxy = bytesOf("ABCDxyEFGH"), empty;
    const std::vector<kavren_TCover> two = {{0, 0, 4}, {4, 6, 4}};

    std::vector<std::pair<std::string, Bytes>> single, compressed;
    single.push_back({"example_two_covers", makeSingleDiff(abc, abcxy, two)});
    single.push_back({"example_final_cover", makeSingleDiff(abc, abcxy, {{0, 0, 4}})});
    single.push_back({"empty", makeSingleDiff(empty, empty, {})});
    compressed.push_back({"example_two_covers", makeCompressedDiff(abc, abcxy, two)});
    compressed.push_back({"example_no_covers", makeCompressedDiff(abc, abcxy, {})});
    compressed.push_back({"empty", makeCompressedDiff(empty, empty, {})});

    const Bytes old64k = oldBytes(65536);
    const std::vector<kavren_TCover> many = scatteredCovers(old64k.size(), 60, 700, 9);
    const Bytes new64k = newFromCovers(old64k, many, 60 * 709 + 13, 1);
    SingleDiffOptions steps;
    steps.coversPerStep = 7;
    single.push_back({"many_steps", makeSingleDiff(old64k, new64k, many, steps)});
    SingleDiffOptions lzma2;
    lzma2.typeName = "lzma2";
    lzma2.compress = lzma2Compress;
    lzma2.coversPerStep = 7;
    single.push_back({"many_steps_lzma2", makeSingleDiff(old64k, new64k, many, lzma2)});
    single.push_back({"example_lzma2", makeSingleDiff(abc, bytesOf("ABCDxxxxxxxxxxxxxxxxxxxxxxxxxxxxxyEFGH"),
                                                      {{0, 0, 4}, {4, 34, 4}}, lzma2)});
    compressed.push_back({"many_covers", makeCompressedDiff(old64k, new64k, many)});
    CompressedDiffOptions sections;
    sections.typeName = "lzma2";
    sections.compress = lzma2Compress;
    compressed.push_back({"many_covers_lzma2", makeCompressedDiff(old64k, new64k, many, sections)});

    // Old data past the whole-old limits: the step cache and the cover array with its old cache.
    const Bytes old9m = oldBytes(9 << 20);
    const std::vector<kavren_TCover> far = scatteredCovers(old9m.size(), 40, 3000, 3);
    const Bytes newFar = newFromCovers(old9m, far, 40 * 3003 + 5, 2);
    single.push_back({"step_cache", makeSingleDiff(old9m, newFar, far, lzma2)});
    compressed.push_back({"cover_array", makeCompressedDiff(old9m, newFar, far, sections)});

    for (const auto& target :
         {std::string("single_stream_fuzz"), std::string("compressed_fuzz"), std::string("verify_fuzz")}) {
        mkdir((dir + "/" + target).c_str(), 0755);
        const bool isSingle = target != "compressed_fuzz", isCompressed = target != "single_stream_fuzz";
        if (isSingle)
            for (const auto& seed : single) writeFile(dir + "/" + target + "/single_" + seed.first, seed.second);
        if (isCompressed)
            for (const auto& seed : compressed)
                writeFile(dir + "/" + target + "/compressed_" + seed.first, seed.second);
    }
    return 0;
}
