#!/usr/bin/env bash
# The PulseAudio chain's added latency and underruns with the machine idle and then with every core
# kept busy by a loop of normal priority beside the server and the mixer (what a build or a game
# does to a desktop). Each run is PulseLatencyBench (its own private server and test player), so
# the figures are those of the benchmark program; this only supplies the load.
#   scripts/pulse-latency-under-load.sh [build dir, default build/release] [seconds per run, default 60]
#                                       [runs per condition, default 1]
# Needs an otherwise idle machine for the idle figures. Ends only the loops it started.
set -euo pipefail
build_dir=${1:-build/release}
seconds=${2:-60}
runs=${3:-1}
bench="$build_dir/bench/PulseLatencyBench"
if [ ! -x "$bench" ]; then
  echo "pulse-latency-under-load: build the release preset first ($bench is missing)" >&2
  exit 2
fi

loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
trap stop_loops EXIT

measure() {
  local label=$1
  for run in $(seq 1 "$runs"); do
    echo "== $label, run $run of $runs (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    "$bench" "$seconds" | sed 's/^PulseLatencyBench: /  /'
  done
}

measure idle
for _ in $(seq 1 "$(nproc)"); do
  bash -c 'while :; do :; done' &
  loops+=("$!")
done
measure "$(nproc) busy loops"
stop_loops
