#!/usr/bin/env bash
# Fetches pairs of successive releases of published npm packages into bench/data/ (not committed)
# for the benchmarks: each pair is an old and a new file, named <pair>.old and <pair>.new.
#   typescript      typescript 5.6.2 -> 5.6.3, the package tarball uncompressed (JavaScript text)
#   esbuild         @esbuild/linux-x64 0.24.0 -> 0.24.1, the native executable
#   next-swc        @next/swc-linux-x64-gnu 16.5.2 -> 16.5.3, a native module of about 100 MB
#   next-swc-minor  @next/swc-linux-x64-gnu 16.0.0 -> 16.1.0, 139 MB -> 115 MB, much of it new code
#   typescript-5.9  typescript 5.8.3 -> 5.9.2, the package tarball uncompressed (23 MB): the compiler,
#                   the language service bundle and the DOM typings share much of their text
#   rollup          rollup 4.52.4 -> 4.52.5, the package tarball uncompressed (2.8 MB): the CommonJS and
#                   the ES module builds of the bundler share their code
#   babel-standalone  @babel/standalone 7.28.4 -> 7.28.5, the package tarball uncompressed (38 MB): the
#                   bundle, its minified form and their source maps, which embed the sources
#   typescript-6.0  typescript 5.9.3 -> 6.0.2, the package tarball uncompressed (24 MB): the next major
#                   release, whose compiler bundles and DOM typings share text as in typescript-5.9
#   terser          terser 5.50.0 -> 5.51.0, the package tarball uncompressed (2.4 MB): the sources and
#                   the bundle built from them
#   esbuild-wasm    esbuild-wasm 0.28.1 -> 0.28.2, the package tarball uncompressed (14.5 MB): the
#                   WebAssembly build of the bundler and its JavaScript API for Node and for browsers
#   typescript-5.4  typescript 5.4.4 -> 5.4.5, the package tarball uncompressed (32 MB): a patch release
#                   of the compiler, the language server and the library bundle, which share most code
#   typescript-5.4-minor  typescript 5.3.3 -> 5.4.2, the same tarballs across a minor release
#   swc-core        @swc/core-linux-x64-gnu 1.16.31 -> 1.16.32, the Rust-built native module (9.7 MB)
#   biome           @biomejs/cli-linux-x64 2.6.11 -> 2.6.12, the Rust-built executable (88 MB -> 86 MB)
#   libvips         @img/sharp-libvips-linux-x64 1.2.3 -> 1.2.4, sharp's libvips-cpp shared library
#                   (16.7 MB, C and C++; its file name carries libvips' version, 8.17.2 -> 8.17.3)
#   prettier        prettier 3.10.2 -> 3.10.3, the package tarball uncompressed (8 MB): the formatter's
#                   bundles and plugins, each as CommonJS and as an ES module
# Usage: bench/fetch-pairs.sh [pair ...]   (default: all pairs)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
data="$here/data"
mkdir -p "$data"

# name  package  old-version  new-version  member ("" = the whole tarball, uncompressed; a pattern
# that matches one member of each tarball, such as a versioned file name, may hold '*')
pairs=(
  "typescript typescript 5.6.2 5.6.3 "
  "esbuild @esbuild/linux-x64 0.24.0 0.24.1 package/bin/esbuild"
  "next-swc @next/swc-linux-x64-gnu 16.5.2 16.5.3 package/next-swc.linux-x64-gnu.node"
  "next-swc-minor @next/swc-linux-x64-gnu 16.0.0 16.1.0 package/next-swc.linux-x64-gnu.node"
  "typescript-5.9 typescript 5.8.3 5.9.2 "
  "rollup rollup 4.52.4 4.52.5 "
  "babel-standalone @babel/standalone 7.28.4 7.28.5 "
  "typescript-6.0 typescript 5.9.3 6.0.2 "
  "terser terser 5.50.0 5.51.0 "
  "esbuild-wasm esbuild-wasm 0.28.1 0.28.2 "
  "typescript-5.4 typescript 5.4.4 5.4.5 "
  "typescript-5.4-minor typescript 5.3.3 5.4.2 "
  "swc-core @swc/core-linux-x64-gnu 1.16.31 1.16.32 package/swc.linux-x64-gnu.node"
  "biome @biomejs/cli-linux-x64 2.6.11 2.6.12 package/biome"
  "libvips @img/sharp-libvips-linux-x64 1.2.3 1.2.4 package/lib/libvips-cpp.so.*"
  "prettier prettier 3.10.2 3.10.3 "
)

fetch() {  # package version member out
  local work
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' RETURN
  (cd "$work" && npm pack --silent "$1@$2" >/dev/null)
  local tgz
  tgz="$(ls "$work"/*.tgz)"
  if [ -z "$3" ]; then
    gzip -dc "$tgz" >"$4"
  else
    tar -xzf "$tgz" -C "$work" --wildcards "$3"
    local found=("$work"/$3)
    if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
      echo "$1@$2: $3 does not name one file" >&2
      return 1
    fi
    mv "${found[0]}" "$4"
  fi
}

wanted=("$@")
for entry in "${pairs[@]}"; do
  read -r name pkg old new member <<<"$entry"
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  if [ -s "$data/$name.old" ] && [ -s "$data/$name.new" ]; then continue; fi
  echo "fetching $name: $pkg $old -> $new" >&2
  fetch "$pkg" "$old" "${member:-}" "$data/$name.old"
  fetch "$pkg" "$new" "${member:-}" "$data/$name.new"
done
ls -l "$data"
