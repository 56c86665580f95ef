#!/bin/sh
# Builds the library at a base commit (76fa1ff, the engine before its
# restructuring, unless given) in a temporary directory, and the working tree
# in build/release, then times both in one run of bench/engine_vs_base.
#   bench/compare_with_base.sh [BASE_COMMIT] [--quick]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
base=76fa1ff
quick=
for arg in "$@"; do
  case $arg in
    --quick) quick=--quick ;;
    *) base=$arg ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/source"
git -C "$root" archive "$base" | tar -x -C "$work/source"
cmake -S "$work/source" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DZALTRUVMIX_BUILD_TESTS=OFF \
  -DZALTRUVMIX_BUILD_BENCHMARKS=OFF -DZALTRUVMIX_BUILD_CLI=OFF >/dev/null
cmake --build "$work/build" --target zaltruvmix -j 6 >/dev/null
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target zaltruvmix engine_vs_base -j 6 >/dev/null
echo "base $(git -C "$root" rev-parse --short "$base"), new $(git -C "$root" describe --always --dirty); $(nproc) cores"
build/release/bench/engine_vs_base "$work/build/libzaltruvmix.so" build/release/libzaltruvmix.so $quick
