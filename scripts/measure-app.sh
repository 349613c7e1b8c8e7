#!/usr/bin/env bash
# Measures the desktop application under Xvfb (software rendering) and a private session bus, with a
# stand-in panel (quon-tray-probe) as the tray host, on a simulated world of 20 playing applications:
#   - start to tray item ready (process start to the item's registration with the panel),
#   - a click on the tray item (Activate) to the mixer's first frame (the application's own timing),
#   - CPU averaged over a window with the mixer closed and with it open (live meters at 0.06 s), in all
#     and without the simulated sound system that runs inside the process,
#   - resident memory.
# Usage: scripts/measure-app.sh [path/to/quonmixer] [closed-seconds] [open-seconds]
set -euo pipefail
app=${1:-build/release/src/app/quonmixer}
closed_seconds=${2:-60}
open_seconds=${3:-30}
probe=$(dirname "$app")/../../tools/quon-tray-probe
[ -x "$probe" ] || { echo "measure-app: $probe not built" >&2; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
bus_pid=
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "${probe_pid:-}" ] && kill "$probe_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bus_info=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 --address="unix:path=$work/bus")
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
bus_pid=$(echo "$bus_info" | sed -n 2p)
sleep 1
export DISPLAY=$display QT_QPA_PLATFORM=xcb

# The demo world with twelve more applications playing, twenty channels in all.
python3 - "$here/src/platform/sim/worlds/demo.json" "$work/world.json" <<'PY'
import json, sys
world = json.load(open(sys.argv[1]))
playing = [p for p in world["processes"] if p.get("playing")]
for p in world["processes"]:
    if not p.get("playing"):
        p["playing"] = True
        p["source"] = {"type": "sine", "frequency": 330, "level": 0.2}
n = len(world["processes"])
for i in range(20 - n):
    pid = 5000 + i
    bundle = f"org.example.player{i + 1}"
    world["processes"].append({"pid": pid, "bundleID": bundle, "playing": True, "parentPID": 1,
                               "source": {"type": "sine", "frequency": 220 + 20 * i, "level": 0.2}})
    world["apps"].append({"pid": pid, "name": f"Player {i + 1}", "bundleID": bundle, "regular": True,
                          "icon": "multimedia-audio-player"})
json.dump(world, open(sys.argv[2], "w"))
PY

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
# Ticks of the process's simulated sound system (its clock thread renders the simulated devices and
# the simulated applications' sound, work a sound server does on a real system).
sim_ticks() {
  local total=0 task
  for task in /proc/"$1"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = quon-sim-clock ] && total=$((total + $(awk '{print $14 + $15}' "$task/stat")))
  done
  echo "$total"
}
# CPU of the process over $2 seconds, in % of one core, and the part of it that is the simulated
# sound system.
cpu_percent() {
  local before after sim_before sim_after
  before=$(cpu_ticks "$1"); sim_before=$(sim_ticks "$1"); sleep "$2"; after=$(cpu_ticks "$1"); sim_after=$(sim_ticks "$1")
  awk -v a="$after" -v b="$before" -v sa="$sim_after" -v sb="$sim_before" -v t="$ticks" -v s="$2" \
    'BEGIN {printf "%.2f (the application %.2f, the simulated sound system %.2f)", (a - b) / t / s * 100,
            (a - b - (sa - sb)) / t / s * 100, (sa - sb) / t / s * 100}'
}
wait_for() { # file pattern seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

"$probe" --activate-after $((closed_seconds + 6)) --timeout $((closed_seconds + 60)) >"$work/probe.log" 2>&1 &
probe_pid=$!
sleep 0.5
start_ms=$(($(date +%s%N) / 1000000))
"$app" --audio sim --world "$work/world.json" --settings-dir "$work/settings" --hidden >"$work/app.log" 2>&1 &
pid=$!
if wait_for "$work/probe.log" '^registered' 30; then
  registered_ms=$(awk '/^registered/ {print $2; exit}' "$work/probe.log")
  echo "start to tray item ready (process start to registration with the panel): $((registered_ms - start_ms)) ms"
else
  echo "the tray item did not register within 30 s"; cat "$work/app.log"; exit 1
fi
sleep 4
echo "resident memory after start (closed): $(rss_mb "$pid") MB"
echo "CPU, mixer closed, ${closed_seconds} s: $(cpu_percent "$pid" "$closed_seconds") % of one core"
wait_for "$work/probe.log" '^activated' 30 || { echo "the probe did not click the item"; exit 1; }
log_file=$XDG_STATE_HOME/Quonlabs/QuonMixer/logs/quonmixer.log
if wait_for "$log_file" 'first frame' 10; then
  echo "click (Activate) to the mixer's first frame: $(grep -o 'first frame [0-9]* ms' "$log_file" | head -1 | awk '{print $3}') ms"
else
  echo "no first frame reported after the click"
fi
sleep 2
echo "CPU, mixer open (20 channels, live meters), ${open_seconds} s: $(cpu_percent "$pid" "$open_seconds") % of one core"
echo "resident memory (open): $(rss_mb "$pid") MB"
"$app" --toggle >/dev/null 2>&1
sleep 1
echo "resident memory after closing: $(rss_mb "$pid") MB"
kill -TERM "$pid"
wait "$pid" && echo "stopped cleanly on SIGTERM" || echo "exit status $? on SIGTERM"
pid=
