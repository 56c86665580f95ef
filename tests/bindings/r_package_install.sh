#!/usr/bin/env bash
# Installs the R package's source tarball into LIBRARY, keeping R CMD
# INSTALL's output in LOG: the package check reads it instead of building the
# package a second time.
#   tests/bindings/r_package_install.sh TARBALL LIBRARY LOG
set -euo pipefail
tarball=$1 library=$2 log=$3
status=0
R CMD INSTALL --no-multiarch -l "$library" "$tarball" >"$log" 2>&1 || status=$?
cat "$log"
exit "$status"
