// diff_description.cpp: the header of either format, where its payload or sections end, and what
// follows them.
#include "diff_description.h"

#include <cstring>

#include "checksum/trailer_check.h"
#include "operation_files.h"
#include "operation_frame.h"
#include "patch/patch.h"
#include "tree/tree_container.h"

namespace vorlix {

bool diffStartsWith(const kavren_TStreamInput* diff, const char* magic) {
    kavren_byte head[16] = {};
    const size_t length = strlen(magic);
    return length <= sizeof(head) && diff->streamSize >= length && diff->read(diff, 0, head, head + length) &&
           memcmp(head, magic, length) == 0;
}

const char* otherPatcherOf(const kavren_TStreamInput* diff, const char* ownMagic) {
    static const struct {
        const char* magic;
        const char* patcher;
    } kPatchers[] = {{kavren_kSingleCompressedDiffPrefix, "patchSingleStream"},
                     {kavren_kCompressedDiffPrefix, "patchStream"},
                     {kTreeMagic, "patchDir"}};
    for (const auto& format : kPatchers)
        if (diffStartsWith(diff, format.magic)) return strcmp(format.magic, ownMagic) == 0 ? nullptr : format.patcher;
    return nullptr;
}

[[noreturn]] static void _throwInvalid(const char* message, kavren_TPatchReason reason) {
    TErrorDetails details;
    details.code = errorCode::kInvalidDiff;
    details.reason = kavren_patchReasonName(reason);
    throw TOperationError(message, std::move(details));
}

// a + b, or false when it does not fit in 64 bits.
static bool _add(kavren_StreamPos_t a, kavren_StreamPos_t b, kavren_StreamPos_t& out_sum) {
    if (a > kavren_kNullStreamPos - b) return false;
    out_sum = a + b;
    return true;
}

static kavren_StreamPos_t _storedLength(const TStoredPart& part) {
    return part.storedSize != 0 ? part.storedSize : part.size;
}

// Where what the header announces ends: its payload or its four sections. False when that end does
// not fit in 64 bits, so lies beyond any diff.
static bool _bodyEnd(const TDiffDescription& d, kavren_StreamPos_t& out_end) {
    if (d.format == TDiffFormat::single) return _add(d.headerSize, _storedLength(d.payload), out_end);
    out_end = d.headerSize;
    for (const TStoredPart& section : d.sections)
        if (!_add(out_end, _storedLength(section), out_end)) return false;
    return true;
}

// The fields both formats' headers have.
template <class TInfo>
static void _takeCommonFields(TDiffDescription& out, TDiffFormat format, const TInfo& info) {
    out.format = format;
    out.compressType = info.compressType;
    out.newDataSize = info.newDataSize;
    out.oldDataSize = info.oldDataSize;
}

static void _readSingleHeader(const kavren_TStreamInput* diff, TDiffDescription& out) {
    kavren_singleCompressedDiffInfo info;
    kavren_TPatchReason reason = kavren_kPatchOk;
    if (!getSingleCompressedDiffInfo(&info, diff, 0, &reason))
        _throwInvalid("the single compressed diff header is invalid.", reason);
    _takeCommonFields(out, TDiffFormat::single, info);
    out.coverCount = info.coverCount;
    out.stepMemSize = info.stepMemSize;
    out.payload = {info.uncompressedSize, info.compressedSize};
    out.headerSize = info.diffDataPos;
}

static void _readCompressedHeader(const kavren_TStreamInput* diff, TDiffDescription& out) {
    kavren_compressedDiffInfo info;
    kavren_compressedDiffSections sections;
    if (!getCompressedDiffSections(&info, &sections, diff))
        _throwInvalid("the compressed diff header is invalid.", kavren_kPatchHeaderInvalid);
    _takeCommonFields(out, TDiffFormat::compressed, info);
    out.coverCount = sections.coverCount;
    for (size_t i = 0; i < 4; ++i) out.sections[i] = {sections.size[i], sections.storedSize[i]};
    out.headerSize = sections.headerSize;
}

// What follows the body: a single compressed diff may carry a checksum trailer there, which the
// patchers' own check reads; a compressed diff has no room for one.
static void _readTail(const kavren_TStreamInput* diff, TDiffDescription& out) {
    kavren_StreamPos_t bodyEnd;
    out.isCutShort = !_bodyEnd(out, bodyEnd) || bodyEnd > diff->streamSize;
    out.isTrailerPresent = !out.isCutShort && bodyEnd < diff->streamSize;
    if (!out.isTrailerPresent || out.format != TDiffFormat::single) return;
    TTrailerCheck check;
    const TTrailerCheckResult result = trailerCheck_find(&check, diff);
    if (result == kTrailerCheck_readError) throw codedError("read diff file failed.", errorCode::kIo);
    // Bytes that do not begin with the trailer's magic are no trailer: the patchers ignore them.
    out.isTrailerPresent = result != kTrailerCheck_ok || check.isPresent;
    out.isTrailerValid = result == kTrailerCheck_ok && check.isPresent;
    if (out.isTrailerValid) out.trailer = check.trailer;
}

// A tree diff: its own summary, with the content diff's header as the fields both formats have. The
// sizes are checked whole, so it is never cut short, and it has no trailer.
static void _readTreeDiff(const kavren_TStreamInput* diff, TDiffDescription& out) {
    summarizeTreeDiff(diff, out.tree);
    _takeCommonFields(out, TDiffFormat::tree, out.tree.content);
    out.coverCount = out.tree.content.coverCount;
    out.stepMemSize = out.tree.content.stepMemSize;
    out.payload = {out.tree.content.uncompressedSize, out.tree.content.compressedSize};
    out.headerSize = out.tree.headerSize;
}

void describeDiff(const kavren_TStreamInput* diff, TDiffDescription& out) {
    out = TDiffDescription();
    out.diffSize = diff->streamSize;
    if (diffStartsWith(diff, kavren_kSingleCompressedDiffPrefix))
        _readSingleHeader(diff, out);
    else if (diffStartsWith(diff, kavren_kCompressedDiffPrefix))
        _readCompressedHeader(diff, out);
    else if (diffStartsWith(diff, kTreeMagic))
        return _readTreeDiff(diff, out);
    else
        _throwInvalid("not a vorlix diff.", kavren_kPatchHeaderInvalid);
    _readTail(diff, out);
}

void describeDiffFile(const char* diffPath, TDiffDescription& out) {
    runOperation(nullptr, [&] {
        if (!diffPath) throw codedError("Invalid file path.", errorCode::kInvalidPath);
        TInputFile file;
        try {
            openInputFile(&file.stream, diffPath, "open diff file failed.");
            describeDiff(&file.stream.base, out);
        } catch (...) {
            rethrowWithFileFailure({fileFailure(file.stream, diffPath)});
        }
        if (!kavren_TFileStreamInput_close(&file.stream)) throw codedError("close diff file failed.", errorCode::kIo);
    });
}

}  // namespace vorlix
