#!/usr/bin/env bash
# Runs the README's install commands exactly as they stand, from the source
# directory, as a user of a Debian machine would: a home of its own (the
# virtual environment lands there), an R library of its own first in
# .libPaths(), and a python3 first on PATH that is not Debian's, as a version
# manager puts there. That python3 refuses to run: the commands must name the
# interpreter they need.
#   tests/bindings/readme_install.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/R-library" "$home/other-python"
for name in python3 python pip3 pip; do
  printf '#!/bin/sh\necho "%s: not the Debian interpreter the README names" >&2\nexit 97\n' "$name" \
    >"$home/other-python/$name"
  chmod +x "$home/other-python/$name"
done
commands=$(sed -n '/^<!-- install commands -->$/,/^<!-- end of install commands -->$/p' "$source_dir/README.md" |
           sed -n 's/^    //p')
[ -n "$commands" ] || { echo "no install commands found in README.md" >&2; exit 1; }
cd "$source_dir"
env -u ZALTRUVMIX_LIBRARY -u PYTHONPATH -u VIRTUAL_ENV HOME="$home" R_LIBS="$home/R-library" \
    PATH="$home/other-python:$PATH" bash -euo pipefail -x -c "$commands"
# What the commands installed is where they were meant to go.
test -x "$home/.venvs/zaltruvmix/bin/python"
test -d "$home/R-library/zaltruvmix"
