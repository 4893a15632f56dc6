// diff_description.h: what a diff says about itself, read by the patch side's own header readers and
// trailer check, for the module's info(): its format and header fields, whether it holds all of its
// payload, and whether a well-formed checksum trailer follows. Nothing of the payload is read or
// trusted; a diff whose header does not read is refused with the patchers' codes and reasons.
#ifndef VORLIX_DIFF_DESCRIPTION_H
#define VORLIX_DIFF_DESCRIPTION_H

#include <string>

#include "checksum/checksum_trailer.h"
#include "patch/patch_types.h"
#include "tree_info.h"

namespace vorlix {

// Whether the diff at position 0 of diff begins with magic (at most 16 bytes).
bool diffStartsWith(const kavren_TStreamInput* diff, const char* magic);

// The file function that applies diff, by the magic it begins with ("patchSingleStream",
// "patchStream" or "patchDir"); null when it begins with ownMagic, which a patcher that could not
// read the diff names as its own, or with none.
const char* otherPatcherOf(const kavren_TStreamInput* diff, const char* ownMagic);

enum class TDiffFormat { single, compressed, tree };

// A plain and a stored size of a payload or section; storedSize 0: stored plain.
struct TStoredPart {
    kavren_StreamPos_t size = 0;
    kavren_StreamPos_t storedSize = 0;
};

struct TDiffDescription {
    TDiffFormat format = TDiffFormat::single;
    std::string compressType;  // the type name the header carries; empty when it names none
    kavren_StreamPos_t newDataSize = 0;
    kavren_StreamPos_t oldDataSize = 0;
    kavren_StreamPos_t coverCount = 0;
    kavren_StreamPos_t stepMemSize = 0;  // single compressed diffs (and a tree diff's content diff)
    TStoredPart payload;                 // the same
    TStoredPart sections[4];             // compressed diffs only: covers, rle control, rle code, new data
    kavren_StreamPos_t headerSize = 0;
    kavren_StreamPos_t diffSize = 0;
    bool isCutShort = false;        // the diff ends before its payload (or its sections) do
    bool isTrailerPresent = false;  // bytes follow the payload (or the sections)
    bool isTrailerValid = false;    // they are one whole checksum trailer whose check holds
    TChecksumTrailer trailer = {};  // its digests, when it is valid
    TTreeDiffSummary tree = {};     // tree diffs only (their other fields are the content diff's)
};

// Describes the diff at position 0 of diff, whose streamSize is its true length. Throws a
// TOperationError: "not a vorlix diff." when it begins with no format's magic, the format's
// "... header is invalid." when its header does not read; a tree diff is read whole (the manifest
// and the content diff's header) with the tree patcher's checks, and refused as it refuses it.
void describeDiff(const kavren_TStreamInput* diff, TDiffDescription& out);
// The same for the diff file at diffPath, opened as the patchers open it: FIFOs and character
// devices are refused ("open diff file failed: not a regular file or block device.").
void describeDiffFile(const char* diffPath, TDiffDescription& out);

}  // namespace vorlix

#endif
