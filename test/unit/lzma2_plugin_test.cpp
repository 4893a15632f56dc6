// LZMA2 plugins: round trips through the plugin records, the stream layout, cancellation and
// failure notices of the compressor, and the decoder's error codes and memory bound.
#include <gtest/gtest.h>
#include <lzma.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "compress_plugin_demo.h"
#include "decompress_plugin_demo.h"
#include "lzma2_settings.h"
#include "patch/streams.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLIX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORLIX_TEST_ASAN 1
#endif

#ifdef VORLIX_TEST_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);  // from the sanitizer runtime
#else
#include <malloc.h>
#endif

namespace {

typedef std::vector<kavren_byte> Bytes;

// Heap bytes currently in use by this process (main arena and mapped blocks outside ASan).
size_t allocatedBytes() {
#ifdef VORLIX_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

Bytes randomBytes(size_t n, uint32_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = (kavren_byte)(seed >> 24);
    }
    return out;
}

// Text-like bytes: words of a small vocabulary in a pseudo-random order.
Bytes wordBytes(size_t n) {
    static const char* const kWords[] = {"delta ", "patch ", "cover ", "stream ", "window ", "old ", "new ", "\n"};
    Bytes out;
    out.reserve(n + 8);
    uint32_t seed = 7;
    while (out.size() < n) {
        seed = seed * 1664525u + 1013904223u;
        const char* w = kWords[seed >> 29];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(n);
    return out;
}

Bytes repeatedBytes(size_t halfSize) {
    Bytes out = randomBytes(halfSize, 11);
    out.insert(out.end(), out.begin(), out.end());
    return out;
}

// size bytes of zeros, with one random block at the start and again at the very end: the copy lies
// as far back as the whole dictionary reaches.
Bytes farRepeatBytes(size_t size) {
    const Bytes block = randomBytes(65536, 17);
    Bytes out(size, 0);
    std::copy(block.begin(), block.end(), out.begin());
    std::copy(block.begin(), block.end(), out.end() - block.size());
    return out;
}

// The block tests compress several MiB: a fast level keeps them quick, and the blocks are cut alike.
constexpr int kFastLevel = 1;

Bytes compress(const Bytes& in, int threadCount = 1, uint32_t dictSize = kLzma2DictSize,
               int level = kLzma2CompressLevel) {
    Lzma2CompressPlugin plugin;
    const mordu_TCompress* record = Lzma2CompressPlugin_init(&plugin, level, dictSize, threadCount);
    Bytes out(record->maxCompressedSize(in.size()));
    kavren_TStreamInput inStream;
    kavren_TStreamOutput outStream;
    mem_as_hStreamInput(&inStream, in.data(), in.data() + in.size());
    mem_as_hStreamOutput(&outStream, out.data(), out.data() + out.size());
    const kavren_StreamPos_t written = record->compress(record, &outStream, &inStream);
    EXPECT_GT(written, 0u);
    out.resize(written);
    return out;
}

// Decodes plainSize bytes of code through the record, in destination ranges of partSize bytes.
bool decompress(kavren_TDecompress* plugin, const Bytes& code, size_t plainSize, Bytes* out, size_t partSize) {
    kavren_TStreamInput codeStream;
    mem_as_hStreamInput(&codeStream, code.data(), code.data() + code.size());
    kavren_decompressHandle handle = plugin->open(plugin, plainSize, &codeStream, 0, code.size());
    if (!handle) return false;
    out->assign(plainSize, 0);
    bool isOk = true;
    for (size_t pos = 0; isOk && pos < plainSize; pos += partSize) {
        const size_t end = std::min(plainSize, pos + partSize);
        isOk = plugin->decompress_part(handle, out->data() + pos, out->data() + end);
    }
    EXPECT_TRUE(plugin->close(plugin, handle));
    return isOk;
}

struct TFreshPlugin {
    TFreshPlugin() { lzma2DecompressPlugin_init(&plugin); }
    TLzma2DecompressPlugin plugin;
    kavren_TDecompress& record = plugin.base;
};

TEST(Lzma2Plugin, RoundTripsThroughThePluginRecords) {
    const struct {
        const char* name;
        Bytes data;
        kavren_byte prop;
    } kCases[] = {
        {"empty", Bytes(), 0},
        {"one byte", Bytes(1, 'x'), 0},
        {"tiny text", wordBytes(100), 0},
        {"repeat at distance 6000", repeatedBytes(6000), 3},
        {"incompressible", randomBytes(200000, 3), 12},
        {"8 MiB + 1", farRepeatBytes(kLzma2DictSize + 1), 22},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes code = compress(c.data);
        ASSERT_GE(code.size(), 2u);
        EXPECT_LE(code.size(), _default_maxCompressedSize(c.data.size()));
        EXPECT_EQ(code[0], c.prop);

        TFreshPlugin plugin;
        Bytes plain;
        ASSERT_TRUE(decompress(&plugin.record, code, c.data.size(), &plain, c.data.size() + 1));
        EXPECT_TRUE(plain == c.data);
        EXPECT_EQ(plugin.record.decodeError.load(), kavren_kDecompressOk);
    }
}

TEST(Lzma2Plugin, PropertyByteFollowsTheDictionaryLoweredToTheInput) {
    const struct {
        size_t size;
        uint32_t dictSize;
        kavren_byte prop;
    } kCases[] = {
        {4096, kLzma2DictSize, 0},     {4097, kLzma2DictSize, 1},
        {6144, kLzma2DictSize, 1},     {6145, kLzma2DictSize, 2},
        {1 << 20, kLzma2DictSize, 16}, {(1 << 20) + 1, kLzma2DictSize, 17},
        {1 << 20, 1 << 16, 8},         {100, 1 << 16, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, dictSize " << c.dictSize);
        EXPECT_EQ(compress(Bytes(c.size, 'a'), 1, c.dictSize)[0], c.prop);
    }
}

TEST(Lzma2Plugin, OneBlockOfInputGivesTheOneThreadStreamAndTheCountIsCapped) {
    const Bytes data = wordBytes(300000);
    EXPECT_TRUE(compress(data, 2) == compress(data, 1));
    EXPECT_TRUE(compress(data, 8) == compress(data, 1));

    Lzma2CompressPlugin plugin;
    mordu_TCompress* record = Lzma2CompressPlugin_init(&plugin, kLzma2CompressLevel, kLzma2DictSize, 1);
    EXPECT_STREQ(record->typeName(), "lzma2");
    const int kRequests[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {64, 2}, {-1, -1}};
    for (const auto& r : kRequests) {
        EXPECT_EQ(record->setThreadCount(record, r[0]), r[1]);
        EXPECT_EQ(plugin.threadCount, r[1]);
    }
}

// Bytes whose every second byte follows the 4 high bits of the byte before it, as in tables of
// records: the literal context of the first encoder settings predicts them.
Bytes contextBytes(size_t n) {
    Bytes out = randomBytes(n, 23);
    for (size_t i = 1; i < n; i += 2) out[i] = (kavren_byte)((out[i - 1] >> 4) * 13 + (out[i] & 1));
    return out;
}

// The size of in encoded at the plugin's level with settings, without the property byte.
size_t encodedSize(const Bytes& in, const TLzma2EncoderSettings& settings) {
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, kLzma2CompressLevel));
    options.dict_size = kLzma2DictSize;
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    options.nice_len = settings.niceLen;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(in.size() + in.size() / 8 + 256);
    size_t size = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, in.data(), in.size(), out.data(), &size, out.size()), LZMA_OK);
    return size;
}

// Inputs above the trial size are encoded once, with the settings their sample ranks first: on text
// the second settings, on context-bound bytes the first, each the smaller of the two.
TEST(Lzma2Plugin, LargeInputsTakeTheSmallerOfTheSettings) {
    const struct {
        const char* name;
        Bytes data;
        size_t winner;
    } kCases[] = {{"text", wordBytes(300000), 1}, {"context-bound", contextBytes(300000), 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.data.size(), kLzma2TrialMaxSize);
        const size_t winnerSize = encodedSize(c.data, kLzma2EncoderSettings[c.winner]);
        EXPECT_LT(winnerSize, encodedSize(c.data, kLzma2EncoderSettings[1 - c.winner]));
        EXPECT_EQ(compress(c.data).size(), 1 + winnerSize);
    }
}

// Decodes a raw LZMA2 stream (without the property byte) with xz; false when xz fails.
bool xzDecode(const Bytes& code, Bytes* decoded) {
    char path[] = "/tmp/vorlix_lzma2_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const bool isWritten = write(fd, code.data() + 1, code.size() - 1) == (ssize_t)(code.size() - 1);
    close(fd);
    const std::string command = std::string("xz --format=raw --lzma2=dict=8MiB -dc ") + path;
    FILE* pipe = isWritten ? popen(command.c_str(), "r") : nullptr;
    decoded->clear();
    kavren_byte buf[65536];
    for (size_t n; pipe && (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) decoded->insert(decoded->end(), buf, buf + n);
    const bool isOk = pipe && pclose(pipe) == 0;
    unlink(path);
    return isOk;
}

// Above one block per thread (4 MiB at least) the input is encoded in blocks side by side: one
// LZMA2 stream with a dictionary reset per block, which the plugin's decoder and xz both read.
TEST(Lzma2Plugin, SeveralThreadsEncodeBlocksThatDecodeAsOneStream) {
    const bool isXz = system("xz --version >/dev/null 2>&1") == 0;
    // Far repeats, then incompressible bytes, so that blocks end in both kinds of chunk.
    Bytes data = farRepeatBytes(8 << 20);
    const Bytes noise = randomBytes(1 << 20, 21);
    data.insert(data.end(), noise.begin(), noise.end());
    const Bytes single = compress(data, 1, kLzma2DictSize, kFastLevel);
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        const Bytes code = compress(data, threads, kLzma2DictSize, kFastLevel);
        EXPECT_FALSE(code == single);
        EXPECT_EQ(code[0], single[0]);  // the property byte names the same 8 MiB dictionary
        EXPECT_LT(code.size(), single.size() + single.size() / 10);  // the repeat across a block is lost
        TFreshPlugin plugin;
        Bytes plain;
        ASSERT_TRUE(decompress(&plugin.record, code, data.size(), &plain, 100000));
        EXPECT_TRUE(plain == data);
        if (!isXz) continue;
        Bytes decoded;
        EXPECT_TRUE(xzDecode(code, &decoded));
        EXPECT_TRUE(decoded == data);
    }
}

TEST(Lzma2Plugin, RawStreamDecodesWithXz) {
    if (system("xz --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xz is not installed";
    for (const Bytes& data : {Bytes(), wordBytes(500000), randomBytes(70000, 5)}) {
        Bytes decoded;
        EXPECT_TRUE(xzDecode(compress(data), &decoded));
        EXPECT_TRUE(decoded == data) << data.size() << " bytes";
    }
}

// An output stream that refuses its write number refuseAt (0 = the first) and counts every call.
struct TRefusingOutput {
    kavren_TStreamOutput base;
    Bytes bytes;
    int refuseAt;
    int writeCalls;

    static kavren_BOOL write(const kavren_TStreamOutput* stream, kavren_StreamPos_t pos, const kavren_byte* data,
                             const kavren_byte* data_end) {
        TRefusingOutput* self = (TRefusingOutput*)stream->streamHandle;
        if (self->writeCalls++ >= self->refuseAt || pos != self->bytes.size()) return kavren_FALSE;
        self->bytes.insert(self->bytes.end(), data, data_end);
        return kavren_TRUE;
    }
    explicit TRefusingOutput(int refuseAt_)
        : base{this, kavren_kNullStreamPos, nullptr, write}, refuseAt(refuseAt_), writeCalls(0) {}
};

TEST(Lzma2Plugin, RefusedWriteCancelsSilentlyAndStopsWriting) {
    const Bytes data = randomBytes(300000, 9);  // several output blocks
    kavren_TStreamInput inStream;
    mem_as_hStreamInput(&inStream, data.data(), data.data() + data.size());
    for (int refuseAt : {0, 1, 3}) {
        SCOPED_TRACE(refuseAt);
        Lzma2CompressPlugin plugin;
        const mordu_TCompress* record = Lzma2CompressPlugin_init(&plugin, kLzma2CompressLevel, kLzma2DictSize, 1);
        TRefusingOutput out(refuseAt);
        testing::internal::CaptureStderr();
        EXPECT_EQ(record->compress(record, &out.base, &inStream), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(out.writeCalls, refuseAt + 1);
    }
}

// An input that cancels its call while it is read for the cancelAt-th time.
struct TCancelingInput {
    kavren_TStreamInput base;
    const Bytes* data;
    kavren_TCallControl* control;
    int cancelAt;
    int readCalls;

    static kavren_BOOL read(const kavren_TStreamInput* stream, kavren_StreamPos_t pos, kavren_byte* out,
                            kavren_byte* out_end) {
        TCancelingInput* self = (TCancelingInput*)stream->streamHandle;
        if (self->readCalls++ == self->cancelAt) kavren_TCallControl_cancel(self->control);
        std::copy(self->data->begin() + pos, self->data->begin() + pos + (out_end - out), out);
        return kavren_TRUE;
    }
};

TEST(Lzma2Plugin, ACanceledCallStopsBeforeTheNextInputSilently) {
    // Above the trial size the first read takes the sample that ranks the settings; a cancellation
    // there stops before any encoder starts. Then one encoder reads 64 KiB at a time; three encoders
    // read blocks of 4 MiB, and the block being encoded when the call is canceled is given up too.
    const struct {
        int threads;
        size_t size;
        int cancelAt;
        int expectedReads;
    } kCases[] = {{1, 300000, 0, 1}, {1, 300000, 2, 3}, {3, 9 << 20, 0, 1}, {3, 9 << 20, 1, 4}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.threads);
        SCOPED_TRACE(c.cancelAt);
        const Bytes data = randomBytes(c.size, 11);
        kavren_TCallControl control;
        TCancelingInput in = {{nullptr, data.size(), TCancelingInput::read}, &data, &control, c.cancelAt, 0};
        in.base.streamHandle = &in;
        Lzma2CompressPlugin plugin;
        const mordu_TCompress* record =
            Lzma2CompressPlugin_init(&plugin, kLzma2CompressLevel, kLzma2DictSize, c.threads);
        plugin.control = &control;
        Bytes out(record->maxCompressedSize(data.size()));
        kavren_TStreamOutput outStream;
        mem_as_hStreamOutput(&outStream, out.data(), out.data() + out.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(record->compress(record, &outStream, &in.base), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(in.readCalls, c.expectedReads);
    }
}

kavren_BOOL refuseRead(const kavren_TStreamInput*, kavren_StreamPos_t, kavren_byte*, kavren_byte*) {
    return kavren_FALSE;
}

TEST(Lzma2Plugin, OtherFailuresPrintTheNoticeOnStderrAndReturnZero) {
    const Bytes data = wordBytes(1000);
    kavren_TStreamInput goodInput;
    mem_as_hStreamInput(&goodInput, data.data(), data.data() + data.size());
    kavren_TStreamInput badInput = goodInput;
    badInput.read = refuseRead;
    const struct {
        int level;
        const kavren_TStreamInput* input;
        const char* step;
    } kCases[] = {
        {kLzma2CompressLevel, &badInput, "in_data->read()"},
        {10, &goodInput, "Lzma2Enc_SetProps()"},
        {-1, &goodInput, "Lzma2Enc_SetProps()"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.step);
        Lzma2CompressPlugin plugin;
        const mordu_TCompress* record = Lzma2CompressPlugin_init(&plugin, c.level, kLzma2DictSize, 1);
        Bytes out(record->maxCompressedSize(data.size()));
        kavren_TStreamOutput outStream;
        mem_as_hStreamOutput(&outStream, out.data(), out.data() + out.size());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(record->compress(record, &outStream, c.input), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("  (NOTICE: _lzma2_compress() is canceled, ") + c.step + " ERROR!)\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // stdout belongs to the program
    }
}

// A memory input whose reads fail from failFrom on.
struct TFailingInput {
    kavren_TStreamInput base;
    const Bytes* data;
    kavren_StreamPos_t failFrom;

    static kavren_BOOL read(const kavren_TStreamInput* stream, kavren_StreamPos_t pos, kavren_byte* out,
                            kavren_byte* out_end) {
        const TFailingInput* self = (const TFailingInput*)stream->streamHandle;
        if (pos + (kavren_StreamPos_t)(out_end - out) > self->failFrom) return kavren_FALSE;
        memcpy(out, self->data->data() + pos, (size_t)(out_end - out));
        return kavren_TRUE;
    }
    TFailingInput(const Bytes& data_, kavren_StreamPos_t failFrom_)
        : base{this, data_.size(), read}, data(&data_), failFrom(failFrom_) {}
};

// The blocks' failures end the compression as the single stream's do: a refused write silently,
// a failed read with the notice; the blocks still being encoded are abandoned.
TEST(Lzma2Plugin, BlockFailuresEndTheCompressionLikeTheSingleStream) {
    const Bytes data = farRepeatBytes(9 << 20);  // three blocks of at most 4 MiB with three threads
    kavren_TStreamInput inStream;
    mem_as_hStreamInput(&inStream, data.data(), data.data() + data.size());
    Lzma2CompressPlugin plugin;
    const mordu_TCompress* record = Lzma2CompressPlugin_init(&plugin, kFastLevel, kLzma2DictSize, 3);
    for (int refuseAt : {0, 1, 2}) {
        SCOPED_TRACE(refuseAt);
        TRefusingOutput out(refuseAt);
        testing::internal::CaptureStderr();
        EXPECT_EQ(record->compress(record, &out.base, &inStream), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(out.writeCalls, refuseAt + 1);  // the property byte, then one write per block
    }
    const TFailingInput failing(data, (kavren_StreamPos_t)5 << 20);  // in the second block
    Bytes out(record->maxCompressedSize(data.size()));
    kavren_TStreamOutput outStream;
    mem_as_hStreamOutput(&outStream, out.data(), out.data() + out.size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(record->compress(record, &outStream, &failing.base), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "  (NOTICE: _lzma2_compress() is canceled, in_data->read() ERROR!)\n");
}

TEST(Lzma2Plugin, OneByteRangesDeliverTheSameBytesAsOneRange) {
    const Bytes data = randomBytes(100000, 13);  // more than one input block of compressed bytes
    const Bytes code = compress(data);
    TFreshPlugin plugin;
    Bytes whole, bytewise;
    ASSERT_TRUE(decompress(&plugin.record, code, data.size(), &whole, data.size()));
    ASSERT_TRUE(decompress(&plugin.record, code, data.size(), &bytewise, 1));
    EXPECT_TRUE(whole == data);
    EXPECT_TRUE(bytewise == data);
}

TEST(Lzma2Plugin, CanOpenOnlyTheExactTypeName) {
    TFreshPlugin plugin;
    EXPECT_TRUE(plugin.record.canOpen("lzma2"));
    for (const char* name : {"LZMA2", "lzma", "lzma2 ", ""}) EXPECT_FALSE(plugin.record.canOpen(name)) << name;
    EXPECT_EQ(plugin.record.resetRange, nullptr);
}

TEST(Lzma2Plugin, OpenRefusalsReturnNullWithTheirCode) {
    const Bytes code = compress(wordBytes(1000));
    const struct {
        const char* name;
        kavren_byte prop;
        kavren_StreamPos_t begin, end;
        int error;
    } kCases[] = {
        {"empty range", 0, 5, 5, kavren_kDecompressOpenError},
        {"property byte 41", 41, 0, code.size(), kavren_kDecompressOpenError},
        {"property byte 255", 255, 0, code.size(), kavren_kDecompressOpenError},
        {"unreadable property byte", 0, code.size() + 1, code.size() + 2, kavren_kDecompressOk},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes stream = code;
        stream[0] = c.prop;
        kavren_TStreamInput codeStream;
        mem_as_hStreamInput(&codeStream, stream.data(), stream.data() + stream.size());
        TFreshPlugin plugin;
        EXPECT_EQ(plugin.record.open(&plugin.record, 1000, &codeStream, c.begin, c.end), nullptr);
        EXPECT_EQ(plugin.record.decodeError.load(), c.error);
    }
}

TEST(Lzma2Plugin, DecodeFailuresRecordDataErrorAtClose) {
    const Bytes data = wordBytes(100000);
    const Bytes code = compress(data);
    Bytes corrupt = code;
    corrupt[1] = 0x03;  // not a valid LZMA2 chunk control byte
    const struct {
        const char* name;
        Bytes code;
        size_t plainSize;
    } kCases[] = {
        {"asks for more than the stream holds", code, data.size() + 1},
        {"truncated compressed range", Bytes(code.begin(), code.begin() + code.size() / 2), data.size()},
        {"corrupt chunk header", corrupt, data.size()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TFreshPlugin plugin;
        Bytes plain;
        EXPECT_FALSE(decompress(&plugin.record, c.code, c.plainSize, &plain, c.plainSize));
        EXPECT_EQ(plugin.record.decodeError.load(), kavren_kDecompressDataError);
    }
}

TEST(Lzma2Plugin, OversizedDictionaryPropertyIsBoundByThePlainSize) {
    const Bytes data = repeatedBytes(3000);
    Bytes code = compress(data);
    code[0] = 40;  // asks for a 4 GiB dictionary
    kavren_TStreamInput codeStream;
    mem_as_hStreamInput(&codeStream, code.data(), code.data() + code.size());
    TFreshPlugin plugin;

    const size_t before = allocatedBytes();
    kavren_decompressHandle handle = plugin.record.open(&plugin.record, data.size(), &codeStream, 0, code.size());
    ASSERT_NE(handle, nullptr);
    Bytes plain(data.size());
    EXPECT_TRUE(plugin.record.decompress_part(handle, plain.data(), plain.data() + plain.size()));
    const size_t during = allocatedBytes();
    EXPECT_TRUE(plugin.record.close(&plugin.record, handle));
    EXPECT_LT(during - before, (size_t)1 << 20);
    EXPECT_TRUE(plain == data);
    EXPECT_EQ(plugin.record.decodeError.load(), kavren_kDecompressOk);
}

TEST(Lzma2Plugin, ConcurrentFailuresKeepTheFirstCode) {
    const Bytes code = compress(wordBytes(1000));
    kavren_TStreamInput codeStream;
    mem_as_hStreamInput(&codeStream, code.data(), code.data() + code.size());
    TFreshPlugin plugin;
    kavren_TDecompress* record = &plugin.record;
    // Every worker fails both ways: an empty range (2) and a read past the stream's end (3).
    auto failBothWays = [&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(record->open(record, 1000, &codeStream, 1, 1), nullptr);
            kavren_decompressHandle handle = record->open(record, 1000, &codeStream, 0, code.size());
            ASSERT_NE(handle, nullptr);
            Bytes plain(1001);
            EXPECT_FALSE(record->decompress_part(handle, plain.data(), plain.data() + plain.size()));
            record->close(record, handle);
        }
    };
    auto runWorkers = [&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < 8; ++t) workers.emplace_back(failBothWays);
        for (std::thread& w : workers) w.join();
    };
    runWorkers();
    const int first = record->decodeError.load();
    EXPECT_TRUE(first == kavren_kDecompressOpenError || first == kavren_kDecompressDataError) << first;
    runWorkers();
    EXPECT_EQ(record->decodeError.load(), first);
}

TEST(Lzma2Plugin, SharedRecordIsReady) {
    kavren_TDecompress* shared = lzma2DecompressPlugin_forVerify();
    EXPECT_EQ(shared, lzma2DecompressPlugin_forVerify());
    const Bytes data = wordBytes(5000);
    Bytes plain;
    ASSERT_TRUE(decompress(shared, compress(data), data.size(), &plain, 777));
    EXPECT_TRUE(plain == data);
}

TEST(Lzma2Plugin, DictionaryBoundRefusesAnOpenBeforeItAllocates) {
    const Bytes data = farRepeatBytes(300000);
    const Bytes code = compress(data);
    kavren_TStreamInput codeStream;
    mem_as_hStreamInput(&codeStream, code.data(), code.data() + code.size());
    // The property byte names more than the plain size, so the dictionary is the plain size; a
    // byte no stream has, or no code at all, names nothing.
    TLzma2DecompressPlugin bounded;
    lzma2DecompressPlugin_init(&bounded);
    EXPECT_EQ(bounded.base.memUsage(&bounded.base, data.size(), &codeStream, 0, code.size()), data.size());
    const kavren_byte badProp = 41;
    kavren_TStreamInput badStream;
    mem_as_hStreamInput(&badStream, &badProp, &badProp + 1);
    EXPECT_EQ(bounded.base.memUsage(&bounded.base, data.size(), &badStream, 0, 1), 0u);
    EXPECT_EQ(bounded.base.memUsage(&bounded.base, data.size(), &codeStream, 0, 0), 0u);

    lzma2DecompressPlugin_init(&bounded, data.size() - 1);
    EXPECT_EQ(bounded.base.open(&bounded.base, data.size(), &codeStream, 0, code.size()), nullptr);
    EXPECT_EQ(bounded.base.decodeError.load(), kavren_kDecompressMemLimitError);

    // The bound is inclusive and holds for each handle on its own.
    lzma2DecompressPlugin_init(&bounded, data.size());
    kavren_decompressHandle first = bounded.base.open(&bounded.base, data.size(), &codeStream, 0, code.size());
    kavren_decompressHandle second = bounded.base.open(&bounded.base, data.size(), &codeStream, 0, code.size());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Bytes plain(data.size());
    EXPECT_TRUE(bounded.base.decompress_part(second, plain.data(), plain.data() + plain.size()));
    EXPECT_TRUE(plain == data);
    EXPECT_TRUE(bounded.base.close(&bounded.base, first));
    EXPECT_TRUE(bounded.base.close(&bounded.base, second));
    EXPECT_EQ(bounded.base.decodeError.load(), kavren_kDecompressOk);
}

}  // namespace
