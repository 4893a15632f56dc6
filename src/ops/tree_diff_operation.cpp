// tree_diff_operation.cpp: mordu_dir, the diff of two directory trees. Both trees are scanned and
// their files hashed; the plan (tree_plan) makes the content diff's two streams, which are diffed in
// memory while the old stream is small enough and window by window beyond; the fresh content diff
// is verified by patching it back against the streams, which also tells which old files its covers
// read; then the manifest is written, read back with the patch side's checks, and the container is
// committed as every file output is.
#include <errno.h>
#include <unistd.h>

#include <vector>

#include "decompress_plugin_demo.h"
#include "diff/check_diff.h"
#include "diff_settings.h"
#include "mem_buf.h"
#include "operation_frame.h"
#include "patch/patch.h"
#include "patch/streams.h"
#include "temp_output_file.h"
#include "tree/manifest_binder.h"
#include "tree/manifest_writer.h"
#include "tree/segment_stream.h"
#include "tree/tree_container.h"
#include "tree_operations.h"
#include "tree_plan.h"
#include "tree_scan.h"

namespace vorlix {
namespace {

// Files of a scan held open at once by a stream over them.
const size_t kMaxOpenScanFiles = 16;
const char kVerifyFailedMessage[] = "check_single_compressed_diff() failed, diff code error!";

// One of the two streams over the files of a scan: in memory, or read from the files as needed.
class TScanStream {
public:
    TScanStream(const TTreeScan& scan, const std::vector<uint32_t>& files)
        : m_scan(scan), m_files(files), m_open(kMaxOpenScanFiles) {
        for (uint32_t i : files) m_segments.addSegment(scan.entries[i].size);
        m_source.handle = this;
        m_source.read = _read;
        m_segments.setSource(&m_source);
    }

    const TSegmentStream& segments() const { return m_segments; }
    const kavren_TStreamInput* stream() const { return m_loaded ? &m_memoryStream : m_segments.stream(); }

    // Read from the files, the streams' bytes are only the ones hashed while no file changed after its
    // scan: each is checked once more after the content diff is made.
    void checkUnchanged() const {
        if (m_loaded) return;  // checked against its digest as it was loaded
        for (uint32_t i : m_files) close(openScannedFile(m_scan, m_scan.entries[i]));
    }

    // Reads all the files into [into, into + segments().size()), checking each against its digest.
    void load(kavren_byte* into, kavren_TCallControl* control) {
        for (size_t s = 0; s < m_files.size(); ++s) {
            mordu_throwIfCanceled(control);
            const TScanEntry& e = m_scan.entries[m_files[s]];
            kavren_byte* begin = into + m_segments.segmentBegin(s);
            if (!_read(&m_source, s, 0, begin, begin + e.size))
                throwSystemError("read file failed", errno, "read", shown(e));
            TDigest128Hasher hasher;
            hasher.update(begin, (size_t)e.size);
            if (hasher.digest() != e.digest)
                throw codedError("the file '" + shown(e) + "' changed while it was read.", errorCode::kVerifyFailed);
        }
        m_loaded = into;
        mem_as_hStreamInput(&m_memoryStream, into, into + m_segments.size());
    }

private:
    std::string shown(const TScanEntry& e) const { return treeFilePath(m_scan.rootPath, e.path); }

    static kavren_BOOL _read(const TSegmentSource* source, size_t segment, uint64_t offset, kavren_byte* out,
                             kavren_byte* out_end) {
        TScanStream* self = (TScanStream*)source->handle;
        const TScanEntry& e = self->m_scan.entries[self->m_files[segment]];
        int fd;
        try {
            fd = self->m_open.get((uint32_t)segment, [&] { return openScannedFile(self->m_scan, e); });
        } catch (const TOperationError&) {
            return kavren_FALSE;
        }
        return fd >= 0 && preadAll(fd, out, out_end, offset);
    }

    const TTreeScan& m_scan;
    const std::vector<uint32_t>& m_files;
    TSegmentStream m_segments;
    TSegmentSource m_source;
    TDescriptorCache m_open;
    const kavren_byte* m_loaded = nullptr;
    kavren_TStreamInput m_memoryStream;
};

// The two streams in memory, the new one right after the old one; with isReadingWritten the content
// diff's old stream is all of it (the old stream followed by the new one, read back as written).
struct TLoadedStreams {
    std::vector<kavren_byte> bytes;
    bool isReadingWritten = false;
    kavren_TStreamInput both;
};

// Writes the content diff of the two streams into out; in memory (loaded is not null) it also copies
// from the new stream already written where the old stream is not empty and the new one not too large.
void _writeContentDiff(TScanStream& newStream, TScanStream& oldStream, TLoadedStreams* loaded, uint64_t windowSize,
                       const TDiffThreads& threads, kavren_TCallControl* control, std::vector<kavren_byte>& out) {
    const TOperationCompressor compressor(threads, control);
    if (loaded) {
        const size_t oldSize = (size_t)oldStream.segments().size(), newSize = (size_t)newStream.segments().size();
        loaded->bytes.resize(oldSize + newSize);
        kavren_byte* const o = loaded->bytes.data();
        kavren_byte* const n = o + oldSize;
        oldStream.load(o, control);
        newStream.load(n, control);
        loaded->isReadingWritten = oldSize > 0 && newSize <= kMaxReadingWrittenNewSize;
        mem_as_hStreamInput(&loaded->both, o, n + newSize);
        if (loaded->isReadingWritten)
            create_single_compressed_diff_reading_written(o, n, n + newSize, out, compressor.get(), kPatchStepMemSize,
                                                          kMinCoverScore, threads.work, control);
        else
            create_single_compressed_diff(n, n + newSize, o, o + oldSize, out, compressor.get(), kPatchStepMemSize,
                                          kMinCoverScore, false, threads.work, control);
    } else {
        const mordu_TMTSets_s settings = matcherThreads(threads);
        mordu_private::TVectorAsStreamOutput output(out);
        writeWindowDiff(newStream.stream(), oldStream.stream(), &output, compressor.get(),
                        windowSize == 0 ? kTreeDefaultWindowSize : windowSize, &settings, control);
    }
    stripStoredTypeName(out);
}

// Patches the content diff back against the streams, noting which old segments its covers read.
std::vector<bool> _verifyContentDiff(const TScanStream& newStream, const TScanStream& oldStream,
                                     const TLoadedStreams& loaded, const std::vector<kavren_byte>& contentDiff,
                                     kavren_TCallControl* control) {
    TSegmentCoverage coverage(oldStream.segments());
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, contentDiff.data(), contentDiff.data() + contentDiff.size());
    TSingleCheckPatch patched;
    const kavren_TStreamInput* source = loaded.isReadingWritten ? &loaded.both : oldStream.stream();
    patch_single_compressed_diff_checking(newStream.stream(), source, &diff, lzma2DecompressPlugin_forVerify(), 1,
                                          control, false, &patched, coverage.listener());
    mordu_throwIfCanceled(control);
    if (patched.result != kSingleCheckOk) throw codedError(kVerifyFailedMessage, errorCode::kVerifyFailed);
    std::vector<bool> isRead(oldStream.segments().segmentCount());
    for (size_t s = 0; s < isRead.size(); ++s) isRead[s] = coverage.isRead(s);
    return isRead;
}

bool _isSameEntry(const TTreeManifest& a, const TTreeEntry& x, const TTreeManifest& b, const TTreeEntry& y) {
    const bool hasRef = x.kind == kTreeKindHardLink || (x.kind == kTreeKindFile && x.source >= kTreeSourceOldOther);
    return a.path(x) == b.path(y) && x.kind == y.kind && x.source == y.source && x.hasOld == y.hasOld &&
           x.isWalked == y.isWalked && x.isKnown == y.isKnown && x.isKept == y.isKept &&
           ((x.kind != kTreeKindDir && x.kind != kTreeKindFile) || x.mode == y.mode) && (!hasRef || x.ref == y.ref) &&
           (x.kind != kTreeKindFile || x.source != kTreeSourceStream || x.size == y.size) && a.target(x) == b.target(y);
}

// Whether the manifest read back is the one written: every entry, both streams.
bool _isSameManifest(const TTreeManifest& a, const TTreeManifest& b) {
    if (a.entries.size() != b.entries.size() || a.newOrder != b.newOrder || a.oldLayout.size() != b.oldLayout.size() ||
        a.keptRunBegin != b.keptRunBegin || a.keptRunEnd != b.keptRunEnd || a.streamSize != b.streamSize)
        return false;
    for (size_t i = 0; i < a.entries.size(); ++i)
        if (!_isSameEntry(a, a.entries[i], b, b.entries[i])) return false;
    for (size_t k = 0; k < a.oldLayout.size(); ++k) {
        const TTreeLayoutItem& x = a.oldLayout[k];
        const TTreeLayoutItem& y = b.oldLayout[k];
        if (x.isHole != y.isHole || (x.isHole ? x.holeSize != y.holeSize : x.entry != y.entry)) return false;
    }
    return true;
}

// The manifest's plain bytes, read back and bound to its known old entries as the patcher does.
std::vector<kavren_byte> _writeManifest(const TTreeManifest& manifest, const std::vector<TTreeKnownEntry>& known) {
    std::vector<kavren_byte> plain;
    mordu_writeTreeManifest(manifest, plain);
    const TTreeLimits limits = {kavren_kNullStreamPos, kavren_kNullStreamPos, kavren_kNullStreamPos,
                                kavren_kNullStreamPos};
    TTreeDescription description;
    TTreeManifest back;
    kavren_TTreeReason reason = kavren_kTreeOk;
    if (!kavren_readTreeManifest(plain.data(), plain.size(), limits, &description, &reason) ||
        !kavren_bindTreeManifest(description, known, kavren_kNullStreamPos, &back, &reason))
        throw codedError(std::string("tree manifest does not read back: ") + kavren_treeReasonName(reason) + ".",
                         errorCode::kVerifyFailed);
    if (!_isSameManifest(manifest, back))
        throw codedError("tree manifest does not read back as written.", errorCode::kVerifyFailed);
    return plain;
}

// The manifest as stored: LZMA2-compressed, or plain when that is not smaller.
std::vector<kavren_byte> _storeManifest(const std::vector<kavren_byte>& plain, const TDiffThreads& threads,
                                        kavren_TCallControl* control) {
    const TOperationCompressor compressor(threads, control);
    std::vector<kavren_byte> stored;
    kavren_TStreamInput in;
    mem_as_hStreamInput(&in, plain.data(), plain.data() + plain.size());
    mordu_private::TVectorAsStreamOutput out(stored);
    const kavren_StreamPos_t size = compressor.get()->compress(compressor.get(), &out, &in);
    mordu_throwIfCanceled(control);
    if (size == 0 || size >= plain.size()) return std::vector<kavren_byte>();
    stored.resize((size_t)size);
    return stored;
}

void _checkTolerance(const TTreeTolerance& tolerance) {
    if (tolerance.directories > kTreeMaxTolerance || tolerance.others > kTreeMaxTolerance)
        throw codedError("extraDirectories and extraEntries must be at most 64.", errorCode::kInvalidOption);
}

void _writeAll(const TempOutputFile& temp, const std::vector<kavren_byte>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(temp.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throwSystemError("write diff file failed", n == 0 ? EIO : errno, "write", temp.path());
        done += (size_t)n;
    }
}

}  // namespace

void mordu_dir(const char* oldDir, const char* newDir, const char* outDiffPath, uint64_t windowSize,
               size_t compressionThreads, const TDiffOptions& options, const TTreeTolerance& tolerance,
               kavren_TCallControl* control, TempOutputFile* out_unpublished) {
    runOperation(control, [&] {
        if (!oldDir || !newDir || !outDiffPath) throw codedError("Invalid file path.", errorCode::kInvalidPath);
        const TDiffThreads threads = checkThreads(compressionThreads, options.threads);
        checkWindowSize(windowSize);
        _checkTolerance(tolerance);
        TTreeScan oldTree, newTree;
        scanTree(oldDir, "old directory", control, &oldTree);
        scanTree(newDir, "new directory", control, &newTree);
        hashTree(oldTree, threads.work, control);
        hashTree(newTree, threads.work, control);
        const TTreePlan plan = planTreeDiff(oldTree, newTree);
        const bool isInMemory = windowSize == 0 && plan.oldStreamSize <= kTreeMaxInMemoryOldSize;
        kavren_TCallControl_setTotal(control, plan.oldStreamSize + (isInMemory ? 3 : 4) * plan.newStreamSize);

        TScanStream oldStream(oldTree, plan.oldSegments), newStream(newTree, plan.streamFiles);
        std::vector<kavren_byte> contentDiff;
        TLoadedStreams loaded;
        _writeContentDiff(newStream, oldStream, isInMemory ? &loaded : nullptr, windowSize, threads, control,
                          contentDiff);
        const std::vector<bool> isSegmentRead = _verifyContentDiff(newStream, oldStream, loaded, contentDiff, control);
        oldStream.checkUnchanged();
        newStream.checkUnchanged();

        TTreeManifest manifest;
        std::vector<TTreeKnownEntry> known;
        buildTreeManifest(oldTree, newTree, plan, isSegmentRead, tolerance, &manifest, &known);
        const std::vector<kavren_byte> plain = _writeManifest(manifest, known);
        const std::vector<kavren_byte> stored = _storeManifest(plain, threads, control);
        TTreeHeader header;
        if (loaded.isReadingWritten) header.flags = kTreeFlagReadsWritten;
        header.manifestSize = plain.size();
        header.manifestStoredSize = stored.size();
        header.contentDiffSize = contentDiff.size();
        TDigest128Hasher hasher;
        hasher.update(plain.data(), plain.size());
        header.manifestDigest = hasher.digest();
        std::vector<kavren_byte> head;
        mordu_writeTreeHeader(header, head);

        TempOutputFile temp;
        temp.create(outDiffPath);
        _writeAll(temp, head);
        _writeAll(temp, stored.empty() ? plain : stored);
        _writeAll(temp, contentDiff);
        mordu_throwIfCanceled(control);  // the last moment at which the call can still be undone
        finishTempOutput(std::move(temp), out_unpublished);
    });
}

}  // namespace vorlix
