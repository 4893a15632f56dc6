'use strict';
// vorlix: binary diff and patch. The seven functions live in the native module (lib/native.js
// loads it); `promises` holds their Promise forms.
const native = require('./lib/native');

module.exports = { ...native };
Object.defineProperty(module.exports, 'promises', {
  enumerable: true,
  get: () => require('./promises.js'),
});
