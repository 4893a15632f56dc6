// ESM entry of vorlix: the CommonJS package's exports, named and as the default export.
// A function added to index.js is added to this list too (test/js/module.test.js checks both agree).
import vorlix from './index.js';

export const {
  diff, patch, diffStream, patchStream, diffSingleStream, diffWindow, patchSingleStream, info, patchFile,
  diffDir, patchDir,
  createPatchStream, patchFromStream, promises,
} = vorlix;
export default vorlix;
