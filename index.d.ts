/// <reference types="node" />
import type { Writable } from 'node:stream';
// Type declarations of vorlix: binary diff and patch.
//
// Every function runs synchronously and returns its result, or, when a callback is passed last,
// runs on the libuv thread pool and returns undefined; the callback then receives (null, result)
// or (error). Argument errors are thrown at once as TypeErrors, also in the callback form.

/** Bytes the in-memory functions accept: a Buffer, any TypedArray, or a DataView (not an ArrayBuffer). */
export type ByteInput = Buffer | NodeJS.TypedArray | DataView;

export interface DiffOptions {
  /** 1 (default) or 2: the least number of threads that compress the payload. */
  compressionThreads?: 1 | 2;
  /**
   * Threads the call may use, a whole number from 1 (default) to the machine's core count: for the
   * matching (the same covers as with 1) and for compressing a large payload in blocks
   * (max(compressionThreads, threads) encoders; the diff may be up to about 1% larger).
   */
  threads?: number;
}

/** Options of the single compressed diff functions (diff, diffSingleStream, diffWindow). */
export interface SingleDiffOptions extends DiffOptions {
  /**
   * Append a checksum trailer (XXH3-128 of the new and the old data) after the diff's payload; the
   * patchers then refuse a wrong old file and a wrong result. Default false.
   */
  checksum?: boolean;
}

export interface DiffWindowOptions extends SingleDiffOptions {
  /** Bytes of the old file matched at a time; 0 (default) means 2 MiB. Values 1 to 63 are refused. */
  windowSize?: number;
}

export interface PatchOptions {
  /** Largest new data size a diff may declare (default 2 GiB for patch, 16 GiB for the file patchers). */
  maxOutputBytes?: number;
  /**
   * Largest working memory a patch may take (default 256 MiB): the step buffer a single compressed
   * diff declares, the patcher's caches and the LZMA2 decoders with their dictionaries.
   */
  maxWorkingMemoryBytes?: number;
}

export type Callback<T> = (error: Error | null, result: T) => void;

/** Diff of two buffers (single compressed diff format). */
export function diff(oldData: ByteInput, newData: ByteInput, options?: SingleDiffOptions): Buffer;
export function diff(oldData: ByteInput, newData: ByteInput, callback: Callback<Buffer>): undefined;
export function diff(oldData: ByteInput, newData: ByteInput, options: SingleDiffOptions, callback: Callback<Buffer>): undefined;

/** Applies a single compressed diff to a buffer; returns the new data. */
export function patch(oldData: ByteInput, diffData: ByteInput, options?: PatchOptions): Buffer;
export function patch(oldData: ByteInput, diffData: ByteInput, callback: Callback<Buffer>): undefined;
export function patch(oldData: ByteInput, diffData: ByteInput, options: PatchOptions, callback: Callback<Buffer>): undefined;

/** Diff of two files in the compressed diff format; returns outDiffPath. */
export function diffStream(oldPath: string, newPath: string, outDiffPath: string, options?: DiffOptions): string;
export function diffStream(oldPath: string, newPath: string, outDiffPath: string, callback: Callback<string>): undefined;
export function diffStream(oldPath: string, newPath: string, outDiffPath: string, options: DiffOptions, callback: Callback<string>): undefined;

/** Applies a compressed diff file; returns outNewPath. */
export function patchStream(oldPath: string, diffPath: string, outNewPath: string, options?: PatchOptions): string;
export function patchStream(oldPath: string, diffPath: string, outNewPath: string, callback: Callback<string>): undefined;
export function patchStream(oldPath: string, diffPath: string, outNewPath: string, options: PatchOptions, callback: Callback<string>): undefined;

/** Diff of two files in the single compressed diff format; returns outDiffPath. */
export function diffSingleStream(oldPath: string, newPath: string, outDiffPath: string, options?: SingleDiffOptions): string;
export function diffSingleStream(oldPath: string, newPath: string, outDiffPath: string, callback: Callback<string>): undefined;
export function diffSingleStream(oldPath: string, newPath: string, outDiffPath: string, options: SingleDiffOptions, callback: Callback<string>): undefined;

/** Diff of two files too large to match in memory, window by window (single compressed diff format). */
export function diffWindow(oldPath: string, newPath: string, outDiffPath: string, windowSize?: number, options?: DiffWindowOptions): string;
export function diffWindow(oldPath: string, newPath: string, outDiffPath: string, options: DiffWindowOptions): string;
export function diffWindow(oldPath: string, newPath: string, outDiffPath: string, callback: Callback<string>): undefined;
export function diffWindow(oldPath: string, newPath: string, outDiffPath: string, windowSize: number, callback: Callback<string>): undefined;
export function diffWindow(oldPath: string, newPath: string, outDiffPath: string, options: DiffWindowOptions, callback: Callback<string>): undefined;
export function diffWindow(oldPath: string, newPath: string, outDiffPath: string, windowSize: number, options: DiffWindowOptions, callback: Callback<string>): undefined;

/** Applies a single compressed diff file; returns outNewPath. */
export function patchSingleStream(oldPath: string, diffPath: string, outNewPath: string, options?: PatchOptions): string;
export function patchSingleStream(oldPath: string, diffPath: string, outNewPath: string, callback: Callback<string>): undefined;
export function patchSingleStream(oldPath: string, diffPath: string, outNewPath: string, options: PatchOptions, callback: Callback<string>): undefined;

/** Chunks of a diff: Buffers, TypedArrays or strings. */
export type DiffChunkSource = AsyncIterable<Buffer | Uint8Array | string> | Iterable<Buffer | Uint8Array | string>;

/**
 * A Writable that patches the file at oldPath into outNewPath with the single compressed diff
 * written (or piped) into it, while it arrives. 'finish' means the new file is verified and
 * committed; any failure, destroy() included, emits 'error' and leaves outNewPath untouched.
 */
export function createPatchStream(oldPath: string, outNewPath: string, options?: PatchOptions): Writable;

/** Patches oldPath into outNewPath with the single compressed diff source yields; resolves to outNewPath. */
export function patchFromStream(oldPath: string, source: DiffChunkSource, outNewPath: string, options?: PatchOptions): Promise<string>;

/** The same seven functions returning Promises; the work runs on the libuv thread pool. And patchFromStream. */
export interface VorlixPromises {
  diff(oldData: ByteInput, newData: ByteInput, options?: SingleDiffOptions): Promise<Buffer>;
  patch(oldData: ByteInput, diffData: ByteInput, options?: PatchOptions): Promise<Buffer>;
  diffStream(oldPath: string, newPath: string, outDiffPath: string, options?: DiffOptions): Promise<string>;
  patchStream(oldPath: string, diffPath: string, outNewPath: string, options?: PatchOptions): Promise<string>;
  diffSingleStream(oldPath: string, newPath: string, outDiffPath: string, options?: SingleDiffOptions): Promise<string>;
  diffWindow(oldPath: string, newPath: string, outDiffPath: string, windowSize?: number, options?: DiffWindowOptions): Promise<string>;
  diffWindow(oldPath: string, newPath: string, outDiffPath: string, options: DiffWindowOptions): Promise<string>;
  patchSingleStream(oldPath: string, diffPath: string, outNewPath: string, options?: PatchOptions): Promise<string>;
  patchFromStream(oldPath: string, source: DiffChunkSource, outNewPath: string, options?: PatchOptions): Promise<string>;
}

export const promises: VorlixPromises;
