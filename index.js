'use strict';
// vorlix: binary diff and patch. The seven functions live in the native module built by
// `npm install`; `promises` holds their Promise forms.
const native = require('./build/Release/vorlix.node');

module.exports = { ...native };
Object.defineProperty(module.exports, 'promises', {
  enumerable: true,
  get: () => require('./promises.js'),
});
