#!/usr/bin/env bash
# Builds the Python package's sdist and, from it, its wheel with Debian's
# python3-build, then installs each into a fresh virtual environment outside
# the checkout and fits from there: the library must come with the package.
#   tests/bindings/python_package_archives.sh SOURCE_DIR PYTHON
set -euo pipefail
source_dir=$(cd "$1" && pwd)
python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset ZALTRUVMIX_LIBRARY PYTHONPATH VIRTUAL_ENV
"$python" -m build --no-isolation --outdir "$work/dist" "$source_dir/bindings/python"
sdist=$(echo "$work"/dist/zaltruvmix-*.tar.gz)
wheel=$(echo "$work"/dist/zaltruvmix-*.whl)
cd "$work"
for archive in "$wheel" "$sdist"; do
  venv=$work/venv-$(basename "$archive")
  # The system's numpy, setuptools and wheel; nothing is downloaded.
  "$python" -m venv --system-site-packages "$venv"
  "$venv/bin/pip" install --quiet --no-index --no-deps --no-build-isolation "$archive"
  "$venv/bin/python" -c "
import numpy, zaltruvmix
path = str(zaltruvmix.library_path())
assert path.startswith('$venv/'), path
m = zaltruvmix.Mixture(levels=2).fit(numpy.array([0.1, 0.3, 2.9, 3.2, 3.0, 0.2]))
assert m.converged_ and abs(m.means_[0, 1] - 3.0333333) < 1e-6, m.means_
print('$(basename "$archive")', path, m.means_.tolist())"
done
