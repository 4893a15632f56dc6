// manifest_writer.h: the diff side of the manifest: its plain bytes from the in-memory manifest the
// diff side built (which the reader's checks must accept; the diff side reads its manifest back).
#ifndef VORLIX_MANIFEST_WRITER_H
#define VORLIX_MANIFEST_WRITER_H

#include <vector>

#include "tree_manifest.h"

void mordu_writeTreeManifest(const TTreeManifest& manifest, std::vector<kavren_byte>& out);

#endif
