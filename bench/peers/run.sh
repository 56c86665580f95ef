#!/usr/bin/env bash
# One command for the peer benchmark: installs scikit-learn and mclust from
# Debian when missing (as root), builds the library, and runs bench/peers/peers.py
# on one thread. Arguments go to peers.py (--quick, --repeats N, --markdown FILE).
set -euo pipefail
cd "$(dirname "$0")/../.."
missing=()
for p in python3-numpy python3-sklearn r-base-core r-cran-mclust; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cmake --preset release >/dev/null
cmake --build --preset release --target zaltruvmix -j "$(nproc)"
export ZALTRUVMIX_LIBRARY=$PWD/build/release/libzaltruvmix.so
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1
exec /usr/bin/python3 bench/peers/peers.py "$@"
