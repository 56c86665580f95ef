#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# As root it runs apt-get; otherwise it names what is missing and fails.
#   scripts/install-deps.sh        everything the tests need
#   scripts/install-deps.sh fit    only what the command-line fitter needs
set -euo pipefail

if [ "${1:-}" = fit ]; then
  packages=(g++ cmake make libcli11-dev nlohmann-json3-dev help2man)
else
  packages=(
  # library, tests, benchmarks
  g++ cmake make pkg-config libgtest-dev libbenchmark-dev valgrind
  # the compiler cache that scripts/test.sh builds through
  ccache
  # command-line fitter and its man page
  libcli11-dev nlohmann-json3-dev help2man
  # fuzzing
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  # bindings
  python3-numpy python3-pytest python3-matplotlib python3-pip python3-setuptools python3-wheel python3-venv python3-build r-base-core r-cran-testthat
  # the Python package's fits on a Dask cluster (pandas: its DataFrames, read from CSV files)
  python3-dask python3-distributed python3-pandas
  # the bindings' agreement with their peers
  python3-sklearn r-cran-mclust r-cran-jsonlite
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
