#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# its committed corpus and past findings. New inputs stay in build/fuzz; a
# finding is written to build/fuzz/findings and fails the run. The seed is
# fixed (ZALTRUVMIX_FUZZ_SEED, default 1) so that a bounded run repeats itself;
# give another for exploratory runs.
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fit_differential chain_answers building_blocks host_checks csv_reader init_file fold_replay)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

findings=build/fuzz/findings
mkdir -p "$findings"
# Each target is one process on one core: as many run at once as there are
# cores, each for its own `seconds`.
fuzz_one() {
  local t=$1 work=build/fuzz/corpus/$1 log=build/fuzz/$1.log
  mkdir -p "$work"
  local seeds=(fuzz/corpus/$t)
  [ -d fuzz/findings/$t ] && seeds+=(fuzz/findings/$t)
  if ! build/fuzz/fuzz/fuzz_$t -max_total_time="$seconds" -seed="${ZALTRUVMIX_FUZZ_SEED:-1}" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/$t-" "$work" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz_$t: finding in $findings" >&2
    return 1
  fi
  echo "fuzz_$t: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") executions in ${seconds} s, no finding"
}
slots=$(nproc)
failed=0
running=0
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$slots" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
