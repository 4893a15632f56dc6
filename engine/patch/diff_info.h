// diff_info.h: the header record of the compressed diff that its patcher keeps beyond the public
// kavren_compressedDiffInfo: the cover count, the section sizes and where the sections begin.
#ifndef VORLIX_DIFF_INFO_H
#define VORLIX_DIFF_INFO_H

#include "patch.h"

struct kavren_TDiffZHead {
    kavren_StreamPos_t coverCount;
    kavren_StreamPos_t coversSize;
    kavren_StreamPos_t coversStoredSize;  // 0: stored plain
    kavren_StreamPos_t rleCtrlSize;
    kavren_StreamPos_t rleCtrlStoredSize;
    kavren_StreamPos_t rleCodeSize;
    kavren_StreamPos_t rleCodeStoredSize;
    kavren_StreamPos_t newDataDiffSize;
    kavren_StreamPos_t newDataDiffStoredSize;
    kavren_StreamPos_t headEndPos;  // where the covers section begins
};
kavren_BOOL read_diffz_head(kavren_compressedDiffInfo* out_info, kavren_TDiffZHead* out_head,
                            const kavren_TStreamInput* compressedDiff);

#endif
