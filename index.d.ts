/// <reference types="node" />
import type { Writable } from 'node:stream';
// Type declarations of vorlix: binary diff and patch.
//
// Every function runs synchronously and returns its result, or, when a callback is passed last,
// runs on the libuv thread pool and returns undefined; the callback then receives (null, result)
// or (error). Argument errors are thrown at once as TypeErrors, also in the callback form. The
// callback and Promise forms take `signal` and `onProgress` among their options; the synchronous
// forms refuse them.
//
// undefined is refused where these declarations cannot say so: as the options argument or
// diffWindow's window size (leave them out, or pass the callback in their place), and as the value
// of compressionThreads, windowSize, maxOutputBytes or maxWorkingMemoryBytes (leave the key out).
// vorlix's own keys, threads, checksum, signal and onProgress, take undefined as absent.

/** Bytes the in-memory functions accept: a Buffer, any TypedArray, or a DataView (not an ArrayBuffer). */
export type ByteInput = Buffer | NodeJS.TypedArray | DataView;

/** A path as fs takes one: a string, a Buffer or Uint8Array (its bytes as they are), or a file: URL. */
export type PathInput = string | Buffer | Uint8Array | URL;

export interface DiffOptions {
  /** 1 (default) or 2: the least number of threads that compress the payload. Present but undefined is refused. */
  compressionThreads?: 1 | 2;
  /**
   * Threads the call may use, a whole number from 1 (default) to the machine's core count: for the
   * matching (the same covers as with 1, but for diff on large nearly equal data, sorted in pieces)
   * and for compressing a large payload in blocks
   * (max(compressionThreads, threads) encoders; the diff may be up to about 2% larger).
   */
  threads?: number | undefined;
}

/** Options of the single compressed diff functions (diff, diffSingleStream, diffWindow). */
export interface SingleDiffOptions extends DiffOptions {
  /**
   * Append a checksum trailer (XXH3-128 of the new and the old data) after the diff's payload; the
   * patchers then refuse a wrong old file and a wrong result. It catches accidents, not an old file
   * crafted to match (XXH3 is no cryptographic hash). Default false.
   */
  checksum?: boolean | undefined;
}

export interface DiffWindowOptions extends SingleDiffOptions {
  /** Bytes of the old file matched at a time; 0 (default) means 2 MiB. Values 1 to 63, and undefined, are refused. */
  windowSize?: number;
}

export interface PatchOptions {
  /**
   * Largest new data size a diff may declare (default 2 GiB for patch, 16 GiB for the file patchers).
   * Present but undefined is refused.
   */
  maxOutputBytes?: number;
  /**
   * Largest step memory a single compressed diff may declare (default 256 MiB; a limit equal to it
   * patches). patchStream does not consult it. Every patcher also refuses an LZMA2 dictionary larger
   * than the larger of 8 MiB and this limit. Present but undefined is refused.
   */
  maxWorkingMemoryBytes?: number;
}

/** How far a call got, in bytes over the passes it makes through its data. */
export interface Progress {
  /** Rises with every report; equals total in the last report of a call that succeeds. */
  done: number;
  /**
   * Fixed for the call: old size + 3 x new size for diff, diffStream and diffSingleStream (the old
   * data is indexed, the new data matched, encoded and verified), old size + 4 x new size for
   * diffWindow (which matches twice), the new size the diff declares for the patch functions.
   */
  total: number;
}

/** What the callback and Promise forms take besides their function's options. */
export interface CallOptions {
  /** Aborting it ends the call soon with an AbortError, leaving no file behind. */
  signal?: AbortSignal | undefined;
  /** Called on the JavaScript thread at most four times a second, and once with done === total at the end. */
  onProgress?: ((progress: Progress) => void) | undefined;
}

/** Codes of the failures that are not a failed system call (those carry the errno name, such as "ENOENT"). */
export type VorlixErrorCode =
  | 'ABORT_ERR'
  | 'ERR_VORLIX_INVALID_DIFF'
  | 'ERR_VORLIX_DIFF_FORMAT'
  | 'ERR_VORLIX_CORRUPT_DIFF'
  | 'ERR_VORLIX_OLD_SIZE_MISMATCH'
  | 'ERR_VORLIX_UNSUPPORTED_COMPRESSION'
  | 'ERR_VORLIX_OUTPUT_LIMIT'
  | 'ERR_VORLIX_MEMORY_LIMIT'
  | 'ERR_VORLIX_DICTIONARY_LIMIT'
  | 'ERR_VORLIX_INVALID_OPTION'
  | 'ERR_VORLIX_INVALID_PATH'
  | 'ERR_VORLIX_OLD_MISMATCH'
  | 'ERR_VORLIX_CHECKSUM_MISMATCH'
  | 'ERR_VORLIX_TRAILER_DAMAGED'
  | 'ERR_VORLIX_VERIFY_FAILED'
  | 'ERR_VORLIX_IDLE_TIMEOUT'
  | 'ERR_VORLIX_IO'
  | 'ERR_VORLIX_INTERNAL';

/** The Error of a failed call; its message is the operation's fixed text. */
export interface VorlixError extends Error {
  /** A VorlixErrorCode, or the errno name of a failed system call ("ENOENT", "EACCES", "ENOSPC", ...). */
  code: VorlixErrorCode | string;
  /** The failed system call's error number, negated as in Node's own errors. */
  errno?: number;
  /** The failed system call: "open", "read", "write", "fstat", "lseek", "ftruncate", "fchmod", "fsync", "link", "rename", "close", "getrandom". */
  syscall?: string;
  /** The path the failed system call was given (a temporary file next to the target, for outputs). */
  path?: string;
  /** rename's target. */
  dest?: string;
  /** The system's text for errno ("No such file or directory"). */
  systemMessage?: string;
  /** Why the patch side refused a diff. */
  reason?: string;
  /** A diff of another format (ERR_VORLIX_DIFF_FORMAT): the function that applies it. */
  patchWith?: 'patchStream' | 'patchSingleStream' | 'patchDir';
  /** An AbortError's signal.reason. */
  cause?: unknown;
}

/** A wrong argument: Node's code for the kind of mistake, and the argument's name ("oldPath", "options.signal", ...). */
export interface VorlixArgumentError extends TypeError {
  code:
    | 'ERR_INVALID_ARG_TYPE'
    | 'ERR_INVALID_ARG_VALUE'
    | 'ERR_OUT_OF_RANGE'
    | 'ERR_MISSING_ARGS'
    | 'ERR_INVALID_URL_SCHEME'
    | 'ERR_INVALID_FILE_URL_HOST'
    | 'ERR_INVALID_FILE_URL_PATH';
  argument: string;
}

export type Callback<T> = (error: VorlixError | null, result: T) => void;

/** What a file function returns: its output path as given (a string for any string). */
export type PathResult<P extends PathInput> = P extends string ? string : P;

/** Diff of two buffers (single compressed diff format). */
export function diff(oldData: ByteInput, newData: ByteInput, options?: SingleDiffOptions): Buffer;
export function diff(oldData: ByteInput, newData: ByteInput, callback: Callback<Buffer>): undefined;
export function diff(oldData: ByteInput, newData: ByteInput, options: SingleDiffOptions & CallOptions, callback: Callback<Buffer>): undefined;

/** Applies a single compressed diff to a buffer; returns the new data. */
export function patch(oldData: ByteInput, diffData: ByteInput, options?: PatchOptions): Buffer;
export function patch(oldData: ByteInput, diffData: ByteInput, callback: Callback<Buffer>): undefined;
export function patch(oldData: ByteInput, diffData: ByteInput, options: PatchOptions & CallOptions, callback: Callback<Buffer>): undefined;

/** Diff of two files in the compressed diff format; returns outDiffPath as given. */
export function diffStream<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, options?: DiffOptions): PathResult<P>;
export function diffStream<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, callback: Callback<PathResult<P>>): undefined;
export function diffStream<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, options: DiffOptions & CallOptions, callback: Callback<PathResult<P>>): undefined;

/** Applies a compressed diff file; returns outNewPath as given. */
export function patchStream<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, options?: PatchOptions): PathResult<P>;
export function patchStream<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, callback: Callback<PathResult<P>>): undefined;
export function patchStream<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, options: PatchOptions & CallOptions, callback: Callback<PathResult<P>>): undefined;

/** Diff of two files in the single compressed diff format; returns outDiffPath as given. */
export function diffSingleStream<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, options?: SingleDiffOptions): PathResult<P>;
export function diffSingleStream<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, callback: Callback<PathResult<P>>): undefined;
export function diffSingleStream<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, options: SingleDiffOptions & CallOptions, callback: Callback<PathResult<P>>): undefined;

/** Diff of two files too large to match in memory, window by window (single compressed diff format). */
export function diffWindow<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, windowSize?: number, options?: DiffWindowOptions): PathResult<P>;
export function diffWindow<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, options: DiffWindowOptions): PathResult<P>;
export function diffWindow<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, callback: Callback<PathResult<P>>): undefined;
export function diffWindow<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, windowSize: number, callback: Callback<PathResult<P>>): undefined;
export function diffWindow<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, options: DiffWindowOptions & CallOptions, callback: Callback<PathResult<P>>): undefined;
export function diffWindow<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, windowSize: number, options: DiffWindowOptions & CallOptions, callback: Callback<PathResult<P>>): undefined;

/** Applies a single compressed diff file; returns outNewPath as given. */
export function patchSingleStream<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, options?: PatchOptions): PathResult<P>;
export function patchSingleStream<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, callback: Callback<PathResult<P>>): undefined;
export function patchSingleStream<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, options: PatchOptions & CallOptions, callback: Callback<PathResult<P>>): undefined;

/**
 * Applies a diff file of either format with the patcher its magic names (patchSingleStream or
 * patchStream; a tree diff's: patchDir, oldPath and outNewPath then being directories, with its
 * default maxEntries and maxPathLength); returns outNewPath as given. Everything else is the chosen
 * patcher's: its options, limits, checks and errors. vorlix's own.
 */
export function patchFile<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, options?: PatchOptions): PathResult<P>;
export function patchFile<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, callback: Callback<PathResult<P>>): undefined;
export function patchFile<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, options: PatchOptions & CallOptions, callback: Callback<PathResult<P>>): undefined;

/** What follows a diff's payload (a single compressed diff) or its sections (a compressed diff). */
export interface DiffTrailerInfo {
  /**
   * A trailer follows: after a single compressed diff's payload, bytes that begin with the trailer's
   * magic (other bytes there are ignored, as the patchers ignore them); after a compressed diff's
   * sections, any bytes.
   */
  present: boolean;
  /** They are one whole checksum trailer whose check holds (never so for a compressed diff). */
  valid: boolean;
  /** 'XXH3-128' when valid, else null. */
  algorithm: 'XXH3-128' | null;
  /** The digests of the new and of the old data, as 32 hex digits, when valid; else null. */
  newDigest: string | null;
  oldDigest: string | null;
}

/** What both formats' headers declare. Sizes are numbers of bytes (a value above 2^53 - 1, which no patcher accepts, reads rounded). */
interface DiffInfoBase {
  /** The compression type name the header carries ("lzma2"), or "" for none. */
  compressType: string;
  newDataSize: number;
  oldDataSize: number;
  coverCount: number;
  /** Where the payload (or the first section) begins. */
  headerSize: number;
  /** The length of the diff given. */
  diffSize: number;
  /** The diff ends before its payload (or its last section) does. */
  truncated: boolean;
  trailer: DiffTrailerInfo;
}

export interface SingleDiffInfo extends DiffInfoBase {
  format: 'single';
  /** The working memory the patcher needs for the largest step. */
  stepMemSize: number;
  /** The plain payload's length, and its compressed length (0: stored plain). */
  uncompressedSize: number;
  compressedSize: number;
}

export interface CompressedDiffInfo extends DiffInfoBase {
  format: 'compressed';
  /** Each section's plain length, and its stored length (0: stored plain). */
  coversSize: number;
  coversStoredSize: number;
  rleCtrlSize: number;
  rleCtrlStoredSize: number;
  rleCodeSize: number;
  rleCodeStoredSize: number;
  newDataDiffSize: number;
  newDataDiffStoredSize: number;
}

/**
 * A tree diff (diffDir's): its content diff's header as a single compressed diff's fields (the old
 * and new streams' sizes, covers, payload), and what the container and manifest declare. It is read
 * whole with patchDir's checks and default limits; it has no trailer and is never truncated.
 */
export interface TreeDiffInfo extends DiffInfoBase {
  format: 'tree';
  stepMemSize: number;
  uncompressedSize: number;
  compressedSize: number;
  /** The container's version. */
  version: number;
  /**
   * The container's flags: 1 when the content diff also copies from the new stream as written (its
   * oldDataSize is then the old stream's size plus the new stream's).
   */
  flags: number;
  /** The manifest's plain length, and its stored length (0: stored plain). */
  manifestSize: number;
  manifestStoredSize: number;
  /** The content diff's length. */
  contentDiffSize: number;
  /**
   * The new tree's entries kept from the old tree as they are (directories, files, symlinks), which
   * the diff does not name, and the old entries the patch walks the old tree for (the kept ones and
   * the old files it reads there).
   */
  keptEntries: number;
  knownOldEntries: number;
  /**
   * The new tree's other entries, which the diff describes: regular files (not counting hard links)
   * and where their bytes come from, hard links, symlinks, directories.
   */
  files: number;
  streamFiles: number;
  oldCopies: number;
  newCopies: number;
  hardLinks: number;
  symlinks: number;
  directories: number;
  /** Old entries listed as gone, old files the patch opens by their listed paths. */
  removedEntries: number;
  listedOldFiles: number;
  /** The old files in the content diff's old stream. */
  oldStreamFiles: number;
  /** The extra directories (at each depth) and other entries an old tree may hold (diffDir's options). */
  extraDirectories: number;
  extraEntries: number;
  /** The permission bits of the new tree's root directory. */
  rootMode: number;
}

export type DiffInfo = SingleDiffInfo | CompressedDiffInfo | TreeDiffInfo;

/**
 * What a diff's header and trailer say (a tree diff's: its container, manifest and content diff's
 * header), read by the patchers' own header readers: the diff's bytes
 * (a Buffer, TypedArray or DataView) or its path (a string or file: URL). A diff of neither format,
 * or one whose header does not read, fails with ERR_VORLIX_INVALID_DIFF. vorlix's own.
 */
export function info(diffBufferOrPath: ByteInput | string | URL): DiffInfo;
export function info(diffBufferOrPath: ByteInput | string | URL, callback: Callback<DiffInfo>): undefined;
/** Options of diffDir (vorlix's own): those of the file diff functions, and windowSize. */
export interface DiffDirOptions extends DiffOptions {
  /**
   * 0 (default): the content diff is matched in memory while the old tree's distinct file bytes are at
   * most 256 MiB, window by window (8 MiB windows) beyond; any other value, at least 64: always window
   * by window, with windows of that many old bytes.
   */
  windowSize?: number | undefined;
  /**
   * How many entries an install may hold that the old tree did not (a user's files, a cache folder),
   * for patchDir to set them aside: directories at each depth (one counts once, whatever it holds;
   * default 2) and other entries in all (default 8). From 0 to 64; each costs the diff 4 bytes. An
   * install that differs in more is refused with ERR_VORLIX_OLD_MISMATCH.
   */
  extraDirectories?: number | undefined;
  extraEntries?: number | undefined;
}

/** Limits of patchDir (vorlix's own): those of the file patchers, and two for the manifest. */
export interface PatchDirOptions extends PatchOptions {
  /** Largest number of entries (paths) a tree diff's manifest may hold (default 1,000,000). */
  maxEntries?: number | undefined;
  /** Longest path or symlink target, in bytes, a tree diff may hold (default 4096). */
  maxPathLength?: number | undefined;
}

/**
 * Diff of two directory trees (vorlix's own "VORLIXTREE" container, holding one single compressed
 * diff over both trees' files); returns outDiffPath as given.
 */
export function diffDir<P extends PathInput>(oldDir: PathInput, newDir: PathInput, outDiffPath: P, options?: DiffDirOptions): PathResult<P>;
export function diffDir<P extends PathInput>(oldDir: PathInput, newDir: PathInput, outDiffPath: P, callback: Callback<PathResult<P>>): undefined;
export function diffDir<P extends PathInput>(oldDir: PathInput, newDir: PathInput, outDiffPath: P, options: DiffDirOptions & CallOptions, callback: Callback<PathResult<P>>): undefined;

/**
 * Applies a tree diff to the tree at oldDir and puts the new tree at outDir, which is replaced whole
 * (outDir may be oldDir itself: an update in place); returns outDir as given.
 */
export function patchDir<P extends PathInput>(oldDir: PathInput, diffPath: PathInput, outDir: P, options?: PatchDirOptions): PathResult<P>;
export function patchDir<P extends PathInput>(oldDir: PathInput, diffPath: PathInput, outDir: P, callback: Callback<PathResult<P>>): undefined;
export function patchDir<P extends PathInput>(oldDir: PathInput, diffPath: PathInput, outDir: P, options: PatchDirOptions & CallOptions, callback: Callback<PathResult<P>>): undefined;

/** Chunks of a diff: Buffers, TypedArrays or strings. */
export type DiffChunkSource = AsyncIterable<Buffer | Uint8Array | string> | Iterable<Buffer | Uint8Array | string>;

/**
 * A Writable that patches the file at oldPath into outNewPath with the single compressed diff
 * written (or piped) into it, while it arrives. 'finish' means the new file is verified and
 * committed; any failure, destroy() or an abort of the signal included, emits 'error' and leaves
 * outNewPath untouched. onProgress counts the new data written, of the size the diff declares.
 */
export function createPatchStream(oldPath: PathInput, outNewPath: PathInput, options?: PatchOptions & StreamCallOptions): Writable;

/** What the stream patch takes besides the patch options: those of the other calls, and an idle timeout. */
export interface StreamCallOptions extends CallOptions {
  /**
   * Fail with ERR_VORLIX_IDLE_TIMEOUT once the patch has waited this many milliseconds (1 to
   * 2147483647) for diff bytes that do not come. Default: wait for ever.
   */
  idleTimeoutMs?: number | undefined;
}

/** Patches oldPath into outNewPath with the single compressed diff source yields; resolves to outNewPath as given. */
export function patchFromStream<P extends PathInput>(oldPath: PathInput, source: DiffChunkSource, outNewPath: P, options?: PatchOptions & StreamCallOptions): Promise<PathResult<P>>;

/** The same seven functions, info, patchFile, diffDir and patchDir, returning Promises; the work runs on the libuv thread pool. And patchFromStream. */
export interface VorlixPromises {
  diff(oldData: ByteInput, newData: ByteInput, options?: SingleDiffOptions & CallOptions): Promise<Buffer>;
  patch(oldData: ByteInput, diffData: ByteInput, options?: PatchOptions & CallOptions): Promise<Buffer>;
  diffStream<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, options?: DiffOptions & CallOptions): Promise<PathResult<P>>;
  patchStream<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, options?: PatchOptions & CallOptions): Promise<PathResult<P>>;
  diffSingleStream<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, options?: SingleDiffOptions & CallOptions): Promise<PathResult<P>>;
  diffWindow<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, windowSize?: number, options?: DiffWindowOptions & CallOptions): Promise<PathResult<P>>;
  diffWindow<P extends PathInput>(oldPath: PathInput, newPath: PathInput, outDiffPath: P, options: DiffWindowOptions & CallOptions): Promise<PathResult<P>>;
  patchSingleStream<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, options?: PatchOptions & CallOptions): Promise<PathResult<P>>;
  patchFile<P extends PathInput>(oldPath: PathInput, diffPath: PathInput, outNewPath: P, options?: PatchOptions & CallOptions): Promise<PathResult<P>>;
  info(diffBufferOrPath: ByteInput | string | URL): Promise<DiffInfo>;
  diffDir<P extends PathInput>(oldDir: PathInput, newDir: PathInput, outDiffPath: P, options?: DiffDirOptions & CallOptions): Promise<PathResult<P>>;
  patchDir<P extends PathInput>(oldDir: PathInput, diffPath: PathInput, outDir: P, options?: PatchDirOptions & CallOptions): Promise<PathResult<P>>;
  patchFromStream<P extends PathInput>(oldPath: PathInput, source: DiffChunkSource, outNewPath: P, options?: PatchOptions & StreamCallOptions): Promise<PathResult<P>>;
}

export const promises: VorlixPromises;
