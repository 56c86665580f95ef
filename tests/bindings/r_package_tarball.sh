#!/usr/bin/env bash
# Builds the R package's source tarball, checks it and installs it, in a
# directory outside the checkout with nothing in the environment pointing back:
# the tarball must carry everything it needs. R CMD check must end with no
# ERROR and no WARNING (NOTEs pass).
#   tests/bindings/r_package_tarball.sh SOURCE_DIR R_LIBRARY
set -euo pipefail
source_dir=$(cd "$1" && pwd)
library=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
unset ZALTRUVMIX_C_HOST ZALTRUVMIX_FIT_CLI ZALTRUVMIX_SOURCE_DIR ZALTRUVMIX_LIBRARY R_LIBS
R CMD build "$source_dir/bindings/r"
tarball=$(echo zaltruvmix_*.tar.gz)
[ -f "$tarball" ] || { echo "R CMD build made no tarball" >&2; exit 1; }
R CMD check --no-manual --no-build-vignettes "$tarball" || { cat zaltruvmix.Rcheck/00check.log; exit 1; }
status=$(grep '^Status: ' zaltruvmix.Rcheck/00check.log)
if [[ $status == *ERROR* || $status == *WARNING* ]]; then
  cat zaltruvmix.Rcheck/00check.log
  exit 1
fi
rm -rf "${library:?}"
mkdir -p "$library"
R CMD INSTALL --no-multiarch -l "$library" "$tarball"
