#!/usr/bin/env bash
# Time and peak memory of one fit from the CLI, Python and R, on the same CSV
# file, each run in turn under /usr/bin/time -v (so the machine's load falls on
# all three alike); prints a table with the ratios to the CLI.
#
# Usage: bench/bindings/measure.sh BUILD_DIR R_LIBRARY [ROUNDS]
#   BUILD_DIR  a release build tree (zaltruvmix-fit and libzaltruvmix.so)
#   R_LIBRARY  a library holding the installed R package
# The two cases are those of the host-layer issue: 200,000 x 4 with 2 levels
# fitted to convergence, and 10^5 x 8 with 2 levels (2^8 configurations),
# three iterations. "r" reads the file with scan(), "r-read.csv" with read.csv().
set -euo pipefail
build=$(cd "$1" && pwd)
rlib=$(cd "$2" && pwd)
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(12)
for name, n, v in (("wide", 200_000, 4), ("configs", 100_000, 8)):
    x = rng.choice([-2.0, 2.0], size=(n, v)) + rng.standard_normal((n, v))
    np.savetxt(f"{sys.argv[1]}/{name}.csv", x, delimiter=",", fmt="%.17g",
               header=",".join(f"v{j + 1}" for j in range(v)), comments="")
PY

run() {  # label case command...: prints "label case seconds kib"
    local label=$1 case=$2
    shift 2
    /usr/bin/time -v -o "$work/time" "$@" > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
    local wall kib
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$work/time")
    kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
    echo "$label $case $wall $kib"
}

{
for round in $(seq "$rounds"); do
    for case in wide configs; do
        iters=1000
        [ "$case" = configs ] && iters=3
        csv="$work/$case.csv"
        run cli "$case" "$build/cli/zaltruvmix-fit" "$csv" --levels 2 --max-iter "$iters" --json "$work/fit.json"
        run python "$case" env ZALTRUVMIX_LIBRARY="$build/libzaltruvmix.so" PYTHONPATH="$here/../../bindings/python" \
            /usr/bin/python3 "$here/fit_csv.py" "$csv" "$iters"
        run r "$case" env R_LIBS="$rlib" Rscript "$here/fit_csv.R" "$csv" "$iters"
        run r-read.csv "$case" env R_LIBS="$rlib" Rscript "$here/fit_csv.R" "$csv" "$iters" read.csv
    done
done
} > "$work/runs"

awk '
{ t[$1 "," $2] += $3; m[$1 "," $2] = ($4 > m[$1 "," $2] ? $4 : m[$1 "," $2]); n[$1 "," $2]++ }
END {
    print "| case | host | time (s, mean) | peak RSS (MiB, max) | time / CLI | memory / CLI |"
    print "|---|---|---|---|---|---|"
    split("wide configs", cases, " "); split("cli python r r-read.csv", hosts, " ")
    for (c = 1; c <= 2; c++) for (h = 1; h <= 4; h++) {
        k = hosts[h] "," cases[c]; base = "cli," cases[c]
        printf "| %s | %s | %.2f | %.0f | %.2f | %.2f |\n", cases[c], hosts[h], t[k] / n[k], m[k] / 1024,
               (t[k] / n[k]) / (t[base] / n[base]), m[k] / m[base]
    }
}' "$work/runs"
