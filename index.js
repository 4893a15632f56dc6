'use strict';
// vorlix: binary diff and patch. The seven functions live in the native module (lib/native.js
// loads it); createPatchStream and patchFromStream patch while a diff arrives; `promises` holds the
// Promise forms.
const native = require('./lib/native');
const { createPatchStream, patchFromStream } = require('./lib/patch_stream');

module.exports = { ...native, createPatchStream, patchFromStream };
Object.defineProperty(module.exports, 'promises', {
  enumerable: true,
  get: () => require('./promises.js'),
});
