// Type declarations of require('vorlix/promises'): the seven functions, info, patchFile, diffDir and
// patchDir returning Promises, and patchFromStream, typed by the VorlixPromises interface of index.d.ts.
import type { VorlixPromises } from './index';

export declare const diff: VorlixPromises['diff'];
export declare const patch: VorlixPromises['patch'];
export declare const diffStream: VorlixPromises['diffStream'];
export declare const patchStream: VorlixPromises['patchStream'];
export declare const diffSingleStream: VorlixPromises['diffSingleStream'];
export declare const diffWindow: VorlixPromises['diffWindow'];
export declare const patchSingleStream: VorlixPromises['patchSingleStream'];
export declare const patchFile: VorlixPromises['patchFile'];
export declare const info: VorlixPromises['info'];
export declare const diffDir: VorlixPromises['diffDir'];
export declare const patchDir: VorlixPromises['patchDir'];
export declare const patchFromStream: VorlixPromises['patchFromStream'];
