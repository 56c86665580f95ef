#!/bin/sh
# Builds the library at base commits (b670123, the engine before its lane
# vectors were chosen at run time, and 7d68407, the last two-lane engine,
# unless given) in a temporary directory, and the working tree in
# build/release, then times all in one run of bench/engine_vs_base.
#   bench/compare_with_base.sh [BASE_COMMIT...] [--quick]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bases=
quick=
for arg in "$@"; do
  case $arg in
    --quick) quick=--quick ;;
    *) bases="$bases $arg" ;;
  esac
done
[ -n "$bases" ] || bases="b670123 7d68407"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libraries=
for base in $bases; do
  mkdir "$work/$base"
  git -C "$root" archive "$base" | tar -x -C "$work/$base"
  cmake -S "$work/$base" -B "$work/$base/build" -DCMAKE_BUILD_TYPE=Release -DZALTRUVMIX_BUILD_TESTS=OFF \
    -DZALTRUVMIX_BUILD_BENCHMARKS=OFF -DZALTRUVMIX_BUILD_CLI=OFF >/dev/null
  cmake --build "$work/$base/build" --target zaltruvmix -j 4 >/dev/null
  libraries="$libraries $work/$base/build/libzaltruvmix.so"
done
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target zaltruvmix engine_vs_base -j 4 >/dev/null
echo "bases$bases, new $(git -C "$root" describe --always --dirty); $(nproc) cores;" \
  "$(grep -o 'avx512[a-z]*' /proc/cpuinfo | sort -u | tr '\n' ' ')"
# shellcheck disable=SC2086
build/release/bench/engine_vs_base $libraries build/release/libzaltruvmix.so $quick
