#!/usr/bin/env bash
# Builds everything and runs every test: the release build (with the Python and
# R bindings), the whole suite again under UndefinedBehaviorSanitizer,
# AddressSanitizer (with UBSan and leak checks) and ThreadSanitizer, then each
# libFuzzer target for a bounded time (ZALTRUVMIX_FUZZ_SECONDS, default 60).
# Each stage's wall time is printed as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

# Every build of the run goes through a compiler cache, the package builds
# inside the tests included: the sdist's builds in temporary directories and
# the R package's from its tarball and from the checkout compile the same
# sources with the same flags, and compile once. ccache keys an object on the
# source and every header it reads, the flags and the compiler, so a changed
# file is never served stale. The cache lives in build/, so a clean clone
# starts cold. Paths under the temporary directory are hashed relative to
# the working directory, and the working directory itself is left out of the
# key of objects with debug information (R's flags have -g): only their
# record of where they were compiled can then differ.
export CCACHE_DIR=${CCACHE_DIR:-$PWD/build/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-${TMPDIR:-/tmp}}
export CCACHE_NOHASHDIR=1
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache

stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}
for preset in release ubsan asan tsan; do
  cmake --preset "$preset" >/dev/null
  stage "$preset build" cmake --build --preset "$preset" -j "$jobs"
  stage "$preset tests" ctest --preset "$preset" -j "$jobs"
done
stage fuzz scripts/fuzz.sh "${ZALTRUVMIX_FUZZ_SECONDS:-60}"
