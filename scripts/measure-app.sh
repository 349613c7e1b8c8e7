#!/usr/bin/env bash
# Measures the desktop application on the simulated demo world under Xvfb (software rendering):
# resident memory, and CPU use averaged over a window with the mixer closed and with it open
# (live meters at 0.06 s). Usage: scripts/measure-app.sh [path/to/quonmixer] [closed-seconds] [open-seconds]
set -euo pipefail
app=${1:-build/release/src/app/quonmixer}
closed_seconds=${2:-60}
open_seconds=${3:-30}
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
sleep 1
export DISPLAY=$display QT_QPA_PLATFORM=xcb
ticks=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
# CPU of the process over $2 seconds, in % of one core.
cpu_percent() {
  local before after
  before=$(cpu_ticks "$1"); sleep "$2"; after=$(cpu_ticks "$1")
  awk -v a="$after" -v b="$before" -v t="$ticks" -v s="$2" 'BEGIN {printf "%.2f", (a - b) / t / s * 100}'
}

start_ns=$(date +%s%N)
"$app" --audio sim --settings-dir "$work/settings" --hidden >"$work/app.log" 2>&1 &
pid=$!
sleep 4
echo "start (process up, views loaded): see log; measuring"
echo "resident memory after start (closed): $(rss_mb "$pid") MB"
echo "CPU, mixer closed, ${closed_seconds} s: $(cpu_percent "$pid" "$closed_seconds") % of one core"
"$app" --toggle >/dev/null 2>&1
sleep 2
echo "CPU, mixer open (live meters), ${open_seconds} s: $(cpu_percent "$pid" "$open_seconds") % of one core"
echo "resident memory (open): $(rss_mb "$pid") MB"
"$app" --toggle >/dev/null 2>&1
sleep 1
echo "resident memory after closing: $(rss_mb "$pid") MB"
kill -TERM "$pid"
wait "$pid" && echo "stopped cleanly on SIGTERM" || echo "exit status $? on SIGTERM"
pid=
echo "total run: $(( ($(date +%s%N) - start_ns) / 1000000000 )) s"
