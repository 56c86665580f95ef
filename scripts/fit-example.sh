#!/usr/bin/env bash
# Builds the library and zaltruvmix-fit (build/fit) and runs the fitter; with
# no arguments it fits the bundled example. Arguments go to zaltruvmix-fit and
# are read from the caller's directory, where relative outputs land too.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$repo"
  scripts/install-deps.sh fit
  cmake --preset fit >/dev/null
  cmake --build --preset fit -j "$(nproc)" >/dev/null
)
exec "$repo/build/fit/cli/zaltruvmix-fit" "$@"
