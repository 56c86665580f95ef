#!/usr/bin/env bash
# Builds the library and zaltruvmix-fit (build/fit) and runs the fitter; with
# no arguments it fits the bundled example. Arguments go to zaltruvmix-fit.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh fit
cmake --preset fit >/dev/null
cmake --build --preset fit -j "$(nproc)" >/dev/null
exec build/fit/cli/zaltruvmix-fit "$@"
