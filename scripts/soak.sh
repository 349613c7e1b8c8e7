#!/usr/bin/env bash
# The mixer under real churn on a private PipeWire and then PulseAudio server (see scripts/soak.py
# for what runs and what is checked).
#   scripts/soak.sh [minutes per server, default 60] [--parallel]
# --parallel runs both servers at once (CI's short form, half the wall time; the CPU figures then
# include the other server's load). The headless mixer and the test players come from the release
# build, as `make test` leaves it; soak.py's options choose others.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-60}"
parallel="${2:-}"
status=0
if [ "$parallel" = "--parallel" ]; then
  python3 scripts/soak.py --server pipewire --minutes "$minutes" > build/soak-pipewire.log 2>&1 &
  pipewire=$!
  python3 scripts/soak.py --server pulse --minutes "$minutes" > build/soak-pulse.log 2>&1 &
  pulse=$!
  wait "$pipewire" || status=1
  wait "$pulse" || status=1
  cat build/soak-pipewire.log build/soak-pulse.log
else
  python3 scripts/soak.py --server pipewire --minutes "$minutes" || status=1
  python3 scripts/soak.py --server pulse --minutes "$minutes" || status=1
fi
exit "$status"
