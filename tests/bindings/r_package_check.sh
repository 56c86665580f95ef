#!/usr/bin/env bash
# Checks the R package's source tarball in a directory outside the checkout,
# with nothing in the environment pointing back: the tarball must carry
# everything it needs. The package is the one installed from that tarball into
# LIBRARY, whose install output (LOG) the check inspects as it inspects its
# own. R CMD check must end with no ERROR and no WARNING (NOTEs pass).
#   tests/bindings/r_package_check.sh TARBALL LIBRARY LOG
set -euo pipefail
tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
library=$(cd "$2" && pwd)
log=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$tarball" .
unset ZALTRUVMIX_C_HOST ZALTRUVMIX_FIT_CLI ZALTRUVMIX_SOURCE_DIR ZALTRUVMIX_LIBRARY R_LIBS
R CMD check --no-manual --no-build-vignettes --install="check:$log" --library="$library" "$(basename "$tarball")" ||
  { cat zaltruvmix.Rcheck/00check.log; exit 1; }
status=$(grep '^Status: ' zaltruvmix.Rcheck/00check.log)
if [[ $status == *ERROR* || $status == *WARNING* ]]; then
  cat zaltruvmix.Rcheck/00check.log
  exit 1
fi
