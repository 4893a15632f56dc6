'use strict';
// Promise forms of the seven functions, info, patchFile, diffDir and patchDir. Each is built on the
// callback form, so the work runs on the libuv thread pool and the errors carry the module's own
// messages. patchFromStream, Promise-only, is here too.
const native = require('./lib/native');

// How many arguments each function takes before its callback; extra ones are dropped, as the
// synchronous forms ignore them too.
const kArgumentCounts = {
  diff: 3,
  patch: 3,
  diffStream: 4,
  patchStream: 4,
  diffSingleStream: 4,
  diffWindow: 5,
  patchSingleStream: 4,
  info: 1,
  patchFile: 4,
  diffDir: 4,
  patchDir: 4,
};

function promiseForm(fn, argumentCount) {
  return (...args) =>
    new Promise((resolve, reject) => {
      // A function among the arguments would be taken for the callback and the promise would never settle.
      if (args.some((arg) => typeof arg === 'function')) {
        throw new TypeError('Invalid arguments: the promise form takes no callback.');
      }
      fn(...args.slice(0, argumentCount), (error, result) => (error ? reject(error) : resolve(result)));
    });
}

for (const [name, count] of Object.entries(kArgumentCounts)) {
  module.exports[name] = promiseForm(native[name], count);
}

module.exports.patchFromStream = require('./lib/patch_stream.js').patchFromStream;
