#!/usr/bin/env bash
# Builds everything and runs every test: the release build (with the Python and
# R bindings), the whole suite again under UndefinedBehaviorSanitizer,
# AddressSanitizer (with UBSan and leak checks) and ThreadSanitizer, then each
# libFuzzer target for a bounded time (ZALTRUVMIX_FUZZ_SECONDS, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
for preset in release ubsan asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "== fuzz"
scripts/fuzz.sh "${ZALTRUVMIX_FUZZ_SECONDS:-60}"
