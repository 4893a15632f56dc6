'use strict';
// vorlix: binary diff and patch. The seven functions live in the native module (lib/native.js
// loads it), with vorlix's own info (what a diff's header and trailer say), patchFile (a diff file
// of either format, with its patcher), and diffDir and patchDir (the directory diffs);
// createPatchStream and patchFromStream patch while a diff arrives; `promises` holds the Promise forms.
const native = require('./lib/native');
const { createPatchStream, patchFromStream } = require('./lib/patch_stream');

const { info, patchFile, diffDir, patchDir } = native;
module.exports = { ...native, info, patchFile, diffDir, patchDir, createPatchStream, patchFromStream };
Object.defineProperty(module.exports, 'promises', {
  enumerable: true,
  get: () => require('./promises.js'),
});
