// manifest_binder.h: the second step of reading a manifest (manifest_reader.h). Once the patch has
// walked the old tree and told the known old entries apart from what else it holds, the binder
// merges them with the listed entries into the whole list, in path order, gives the known entries
// that are kept their kinds, modes and targets as found, and the replaced ones the new entries the
// diff describes, and checks what needs the whole list: every new entry lies in a directory of the
// new tree, every known entry and walked directory in a directory the walk reads, every reference and
// both streams name entries that can serve them. It never throws; a refusal is false with its reason.
#ifndef VORLIX_MANIFEST_BINDER_H
#define VORLIX_MANIFEST_BINDER_H

#include "manifest_reader.h"

// known: in path order, as many at each depth as description's checks declare; maxOutputBytes bounds
// the stream files' bytes, once all their sizes are known.
bool kavren_bindTreeManifest(const TTreeDescription& description, const std::vector<TTreeKnownEntry>& known,
                             uint64_t maxOutputBytes, TTreeManifest* out, kavren_TTreeReason* reason);

#endif
