#!/usr/bin/env bash
# Runs every fuzz program found in a build directory for a fixed time each.
# The seed corpus of a program (fuzz/corpus/<program>/) is copied to a scratch directory so that
# the run never writes into the source tree.
set -euo pipefail
build_dir=$(cd "${1:?build directory}" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t programs < <(find "$build_dir/fuzz" -maxdepth 3 -type f -name '*Fuzz' -perm -u+x | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz programs in $build_dir/fuzz"
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for program in "${programs[@]}"; do
  name=$(basename "$program")
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -r "$root/fuzz/corpus/$name/." "$corpus/"; fi
  dict=()
  if [ -f "$root/fuzz/dict/$name.dict" ]; then dict=(-dict="$root/fuzz/dict/$name.dict"); fi
  echo "run-fuzzers: $name for ${seconds}s"
  log="$scratch/$name.log"
  status=0
  (cd "$scratch" && "$program" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1) >"$log" 2>&1 || status=$?
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb|Done [0-9]+ runs' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "run-fuzzers: $name failed (exit $status)" >&2
    exit 1
  fi
done
