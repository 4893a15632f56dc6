'use strict';
// vorlix: binary diff and patch. The functions live in the native module built by `npm install`.
module.exports = require('./build/Release/vorlix.node');
