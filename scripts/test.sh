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

# Every build goes through ccache in its preprocessor mode: an object is keyed
# on the preprocessed source, the flags and the compiler, so that a changed
# file, header, flag or compiler is never served stale. Paths inside the
# checkout are hashed relative to it and the working directory is left out of
# the key (an object's record of where it was compiled may then name another
# clone), so that any clone of the same sources, a CI run's included, reuses
# the objects. The cache is ccache's own, outside the checkout (CCACHE_DIR
# chooses another); the package builds inside the tests use it too.
export CCACHE_NODIRECT=1 CCACHE_NOHASHDIR=1 CCACHE_BASEDIR=$PWD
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
