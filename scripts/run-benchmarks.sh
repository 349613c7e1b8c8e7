#!/usr/bin/env bash
# Runs every benchmark program of a release build, pinned to one core when taskset is present.
set -euo pipefail
build_dir=${1:?build directory}
mapfile -t programs < <(find "$build_dir/bench" -maxdepth 3 -type f -name '*Bench' -perm -u+x | sort)
pin=()
if command -v taskset >/dev/null 2>&1; then pin=(taskset -c 0); fi
# QUON_BENCH_SKIP: space-separated program names to leave out of this run.
skip=" ${QUON_BENCH_SKIP:-} "
for program in "${programs[@]}"; do
  if [[ "$skip" == *" $(basename "$program") "* ]]; then echo "== $(basename "$program") (skipped)"; continue; fi
  echo "== $(basename "$program")"
  "${pin[@]}" "$program" --benchmark_counters_tabular=true "${@:2}"
done
