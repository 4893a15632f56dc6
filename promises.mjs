// ESM entry of vorlix/promises: the Promise forms, named and as the default export.
// A function added to promises.js is added to this list too (test/js/module.test.js checks both agree).
import promises from './promises.js';

export const {
  diff, patch, diffStream, patchStream, diffSingleStream, diffWindow, patchSingleStream, info, patchFile,
  diffDir, patchDir,
  patchFromStream,
} = promises;
export default promises;
