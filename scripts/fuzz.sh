#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs one of them.
# Usage: scripts/fuzz.sh <target> [seconds] [jobs]   e.g. scripts/fuzz.sh single_stream_fuzz 600 4
#        scripts/fuzz.sh --seeds                     rewrites the seed corpora in fuzz/corpus/
# Targets: single_stream_fuzz, compressed_fuzz, verify_fuzz, tree_diff_fuzz. New inputs go to build-fuzz/corpus/<target>/
# (the committed seeds in fuzz/corpus/<target>/ are read, not written); crashes to build-fuzz/crashes/,
# job logs to build-fuzz/logs/<target>/. Single allocations up to 4.3 GB pass: an LZMA2 property byte
# may ask for a 4 GiB dictionary, which is address space until the data really fills it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (Debian: apt-get install clang)" >&2
  exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DVORLIX_FUZZ=ON -DVORLIX_BUILD_MODULE=OFF -DVORLIX_BUILD_TESTS=OFF
fi
if [ "${1:-}" = "--seeds" ]; then
  cmake --build "$build" -j 8 --target fuzz_make_seeds
  "$build/fuzz_make_seeds" "$root/fuzz/corpus"
  exit 0
fi
target="${1:?usage: scripts/fuzz.sh <target> [seconds] [jobs]}"
seconds="${2:-60}"
jobs="${3:-1}"
cmake --build "$build" -j 8 --target "$target"
mkdir -p "$build/corpus/$target" "$build/crashes" "$build/logs/$target"
cd "$build/logs/$target"  # libFuzzer writes the jobs' logs (fuzz-<n>.log) here
exec "$build/$target" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -rss_limit_mb=4096 -malloc_limit_mb=4400 -timeout=60 \
  -artifact_prefix="$build/crashes/$target-" "$build/corpus/$target" "$root/fuzz/corpus/$target"
