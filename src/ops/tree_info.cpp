// tree_info.cpp: the summary of a tree diff.
#include "tree_info.h"

#include "tree/tree_container.h"
#include "tree_diff_file.h"

namespace vorlix {

// Reads the diff through readTreeDiff, then fills s from the container header, the content diff's
// header and a tally over the described entries. A refusal thrown while reading leaves s as the
// caller passed it.
void summarizeTreeDiff(const kavren_TStreamInput* diffStream, TTreeDiffSummary& s) {
    // Nothing is written: only the manifest's memory and what it declares are bounded, as patchDir's
    // defaults bound them.
    const TTreePatchLimits limits = {kavren_kNullStreamPos, kDefaultMaxWorkingMemoryBytes, kTreeDefaultMaxEntries,
                                     kTreeDefaultMaxPathLength};
    TTreeDiff diff;
    readTreeDiff(diffStream, limits, &diff);
    const TTreeDescription& d = diff.description;
    // The tallies below only add, so a reused s has to start afresh.
    s = TTreeDiffSummary{};
    s.version = kTreeVersion;
    s.flags = diff.header.flags;
    s.headerSize = diff.header.headerSize;
    s.manifestSize = diff.header.manifestSize;
    s.manifestStoredSize = diff.header.manifestStoredSize;
    s.contentDiffSize = diff.header.contentDiffSize;
    s.rootMode = d.rootMode;
    s.content = diff.contentInfo;
    s.knownOldEntries = d.checks.knownCount();
    // Known entries that are not replaced count as kept: 10 known with 3 replaced give 7.
    s.keptEntries = s.knownOldEntries - d.replaced.size();
    s.extraDirectories = d.checks.directoryCapacity;
    s.extraEntries = d.checks.otherSketch.capacity();
    const auto count = [&s](const TTreeEntry& e) {
        s.directories += e.kind == kTreeKindDir ? 1 : 0;
        s.symlinks += e.kind == kTreeKindSymlink ? 1 : 0;
        s.hardLinks += e.kind == kTreeKindHardLink ? 1 : 0;
        // The source is looked at for files only; an entry of kTreeKindNone adds nothing here.
        if (e.kind != kTreeKindFile) return;
        ++s.files;
        s.streamFiles += e.source == kTreeSourceStream ? 1 : 0;
        s.oldCopies += e.source == kTreeSourceOldSame || e.source == kTreeSourceOldOther ? 1 : 0;
        s.newCopies += e.source == kTreeSourceNewCopy ? 1 : 0;
    };
    for (const TTreeDescribed& e : d.listed) {
        count(e.entry);
        // An entry of kTreeKindNone that has an old file counts in listedOldFiles instead.
        s.removedEntries += e.entry.kind == kTreeKindNone && !e.entry.hasOld ? 1 : 0;
        s.listedOldFiles += e.entry.hasOld ? 1 : 0;
    }
    // Replaced entries add to the kind and source tallies, but not to removedEntries or
    // listedOldFiles.
    for (const TTreeDescribed& e : d.replaced) count(e.entry);
    // A layout of file, hole, file counts 2.
    for (const TTreeLayoutItem& item : d.oldLayout) s.oldStreamFiles += item.isHole ? 0 : 1;
}

}  // namespace vorlix
