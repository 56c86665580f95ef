#!/usr/bin/env bash
# Runs the README's install commands exactly as they stand, from the source
# directory, as a user of a fresh Debian machine would: Debian's tools first on
# PATH, a home of its own (the virtual environment lands there) and an R
# library of its own first in .libPaths().
#   tests/bindings/readme_install.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/R-library"
commands=$(sed -n '/^<!-- install commands -->$/,/^<!-- end of install commands -->$/p' "$source_dir/README.md" |
           sed -n 's/^    //p')
[ -n "$commands" ] || { echo "no install commands found in README.md" >&2; exit 1; }
cd "$source_dir"
env -u ZALTRUVMIX_LIBRARY -u PYTHONPATH -u VIRTUAL_ENV HOME="$home" R_LIBS="$home/R-library" \
    PATH="/usr/local/bin:/usr/bin:/bin" bash -euo pipefail -x -c "$commands"
# What the commands installed is where they were meant to go.
test -x "$home/.venvs/zaltruvmix/bin/python"
test -d "$home/R-library/zaltruvmix"
