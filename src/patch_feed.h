// patch_feed.h: the native side of createPatchStream. A PatchFeed takes the bytes of a single
// compressed diff from JavaScript as they arrive and hands them to a patch that runs on a thread
// of its own, through a ring of fixed size: push() takes what fits, and onEvent(false) says when
// there is room again. The patch never waits for bytes that cannot come: abort() (destroy), the
// PatchFeed being collected, and the environment shutting down each make its reads fail, and it
// removes its temporary file before it ends.
//
//   new PatchFeed(oldPath, outNewPath[, options])   options as for patchSingleStream, and
//                                                   idleTimeoutMs: the patch fails when no bytes
//                                                   came for that long while it waited for them
//   feed.push(bytes) -> number of bytes taken       bytes: Buffer, TypedArray or DataView
//   feed.start(onEvent)                             starts the patch; onEvent(false): room in the
//                                                   ring; onEvent(true, error|null): the patch ended
//   feed.end()                                      the diff is complete
//   feed.abort()                                    the patch fails
//   feed.ref(), feed.unref()                        whether the patch keeps the event loop alive
//   feed.progress() -> [done, total] | undefined    bytes of new data written, of the declared size
#ifndef VORLIX_NODE_PATCH_FEED_H
#define VORLIX_NODE_PATCH_FEED_H

#include <napi.h>

namespace vorlixNode {

Napi::Function definePatchFeed(Napi::Env env);

}  // namespace vorlixNode

#endif
