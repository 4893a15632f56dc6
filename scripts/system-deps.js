'use strict';
// What vorlix's source build needs from the system, and the package that brings each thing on the
// systems vorlix names in its messages. scripts/build.js names them when something is missing, the
// clone's set-up (scripts/setup.js) installs the Debian ones. A new system library needs a row in
// kLibraries and its find in cmake/system_libraries.cmake, under the same name.

// `commands`: any one of them on the PATH will do; `chosenBy`: a variable that, when set, chooses the
// tool for CMake instead (CMake then checks it). A null package comes with the system's compiler set-up
// (macOS: the Xcode Command Line Tools).
const kTools = [
  { name: 'cmake', commands: ['cmake'], debian: 'cmake', fedora: 'cmake', alpine: 'cmake', homebrew: 'cmake' },
  {
    name: 'make', commands: ['make', 'gmake'], chosenBy: 'CMAKE_GENERATOR',
    debian: 'make', fedora: 'make', alpine: 'make', homebrew: null,
  },
  {
    name: 'a C++17 compiler', commands: ['c++', 'g++', 'clang++'], chosenBy: 'CXX',
    debian: 'g++', fedora: 'gcc-c++', alpine: 'g++', homebrew: null,
  },
];

const kLibraries = [
  {
    name: 'libdivsufsort',
    debian: 'libdivsufsort-dev', fedora: 'libdivsufsort-devel', alpine: 'libdivsufsort-dev', homebrew: 'libdivsufsort',
  },
  { name: 'liblzma', debian: 'liblzma-dev', fedora: 'xz-devel', alpine: 'xz-dev', homebrew: 'xz' },
  // Its header only: compiled in, nothing linked.
  { name: 'libxxhash', debian: 'libxxhash-dev', fedora: 'xxhash-devel', alpine: 'xxhash-dev', homebrew: 'xxhash' },
];

const kSystems = [
  { label: 'Debian/Ubuntu', key: 'debian', install: 'sudo apt-get install' },
  { label: 'Fedora', key: 'fedora', install: 'sudo dnf install' },
  { label: 'Alpine', key: 'alpine', install: 'apk add' },
  { label: 'macOS', key: 'homebrew', install: 'xcode-select --install; brew install' },
];

const kRequirements = [...kTools, ...kLibraries];

// One line per system with the command that installs everything the source build needs.
function installLines() {
  const width = Math.max(...kSystems.map((s) => s.label.length)) + 1;
  return kSystems.map((system) => {
    const packages = kRequirements.map((r) => r[system.key]).filter(Boolean);
    return `  ${(system.label + ':').padEnd(width)} ${system.install} ${packages.join(' ')}`;
  });
}

// "a, b and c"
function listNames(names) {
  return names.length <= 1 ? names.join('') : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

module.exports = { kTools, kLibraries, kRequirements, installLines, listNames };
