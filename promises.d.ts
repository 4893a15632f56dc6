// Type declarations of require('vorlix/promises'): the seven functions returning Promises, and
// patchFromStream.
import type { VorlixPromises } from './index';

declare const promises: VorlixPromises;
export = promises;
