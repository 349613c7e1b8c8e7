#!/usr/bin/env bash
# Measures what the mixer costs on a real sound server: a private PipeWire (with WirePlumber and
# pipewire-pulse) or PulseAudio server in a temporary runtime folder, a null sink "speakers" as the
# device, and the project's test players as applications (each its own process and application).
# Every figure is CPU in % of one core, averaged over a window, for the mixer (the headless runner,
# which is the application without its window) and for the sound server's processes:
#   1. ten applications playing, no mixer (the server's own cost, for reference);
#   2. the mixer running, mixer closed, nothing processed (its idle cost);
#   3. one application processed (volume 50 %: moved through the mixer's processing);
#   4. twenty applications playing, the mixer open: twenty metered streams (volume back to 100 %);
#   5. the desktop application under Xvfb instead of the headless runner, ten applications
#      playing, mixer closed (skipped when the application or Xvfb is missing).
# Usage: scripts/measure-sound.sh pipewire|pulse [build folder, default build/release] [seconds, default 30]
set -euo pipefail
server=${1:?usage: measure-sound.sh pipewire|pulse [build folder] [seconds]}
build=${2:-build/release}
seconds=${3:-30}
case "$server" in pipewire | pulse) ;; *) echo "measure-sound: pipewire or pulse, not $server" >&2; exit 2 ;; esac
headless=$build/tools/quonmixer-headless
app=$build/src/app/quonmixer
if [ "$server" = pipewire ]; then player=$build/tests/quon-pw-test-player; else player=$build/tests/quon-pulse-test-player; fi
[ -x "$player" ] || player=$(find "$build" -name "$(basename "$player")" -type f -perm -u+x | head -1)
for program in "$headless" "$player"; do
  [ -x "$program" ] || { echo "measure-sound: $program not built" >&2; exit 1; }
done

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data
export XDG_CONFIG_HOME=$work/config HOME=$work
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
unset PULSE_SERVER PIPEWIRE_REMOTE
daemons=()
players=()
mixer=
xvfb=
bus_pid=
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  [ -n "$mixer" ] && kill "$mixer" 2>/dev/null && wait "$mixer" 2>/dev/null || true
  [ ${#players[@]} -gt 0 ] && kill "${players[@]}" 2>/dev/null || true
  [ ${#daemons[@]} -gt 0 ] && kill "${daemons[@]}" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bus_info=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 --address="unix:path=$work/bus")
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
bus_pid=$(echo "$bus_info" | sed -n 2p)

if [ "$server" = pipewire ]; then
  pipewire >"$work/pipewire.log" 2>&1 &
  daemons+=($!)
  sleep 0.2
  wireplumber >"$work/wireplumber.log" 2>&1 &
  daemons+=($!)
  pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
  daemons+=($!)
else
  mkdir -p "$XDG_RUNTIME_DIR/pulse"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=false \
    "--load=module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native" \
    "--load=module-stream-restore restore_device=true" >"$work/pulseaudio.log" 2>&1 &
  daemons+=($!)
fi
for ((i = 0; i < 100; i++)); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { echo "measure-sound: the server did not come up" >&2; cat "$work"/*.log >&2; exit 1; }
pactl load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers \
  rate=48000 format=float32le >/dev/null
for ((i = 0; i < 50; i++)); do pactl set-default-sink speakers 2>/dev/null && break; sleep 0.1; done
echo "server: $(pactl info | sed -n 's/^Server Name: //p')"

ticks=$(getconf CLK_TCK)
ticks_of() { # the CPU ticks of the given processes, summed
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
# One window: the mixer's CPU and the server's, in % of one core.
window() { # label
  local mixer_before server_before mixer_after server_after
  mixer_before=$(ticks_of $mixer); server_before=$(ticks_of "${daemons[@]}")
  sleep "$seconds"
  mixer_after=$(ticks_of $mixer); server_after=$(ticks_of "${daemons[@]}")
  awk -v l="$1" -v m=$((mixer_after - mixer_before)) -v s=$((server_after - server_before)) -v t="$ticks" \
    -v w="$seconds" -v has="${mixer:+1}" 'BEGIN {
      if (has) printf "%s: mixer %.2f %%, server %.2f %% of one core (%d s)\n", l, m / t / w * 100, s / t / w * 100, w
      else printf "%s: server %.2f %% of one core (%d s)\n", l, s / t / w * 100, w }'
}
# Each player plays until its standard input ends: they all read a FIFO that this script holds open.
mkfifo "$work/hold"
exec 4<>"$work/hold"
start_players() { # count first-index
  local i
  for ((i = $2; i < $2 + $1; i++)); do
    "$player" $((220 + 20 * i)) 0.2 "" "org.example.player$i" <"$work/hold" >/dev/null 2>&1 &
    players+=($!)
  done
}
start_players 10 0
sleep 3
window "ten applications playing, no mixer"

mkfifo "$work/commands"
"$headless" --audio "$server" --settings-dir "$work/settings" --tab-port 0 <"$work/commands" >"$work/headless.log" 2>&1 &
mixer=$!
exec 3>"$work/commands"
sleep 5
head -1 "$work/headless.log"
window "ten applications playing, mixer running and closed"
echo "volume 1 0.5" >&3
sleep 3
grep -q "^error" "$work/headless.log" && { echo "measure-sound: the mixer refused a command:" >&2; grep "^error" "$work/headless.log" >&2; }
window "one application processed (volume 50 %), mixer closed"
echo "volume 1 1" >&3
start_players 10 10
sleep 3
echo "popover open" >&3
sleep 3
window "twenty applications playing, mixer open (twenty metered)"
echo "popover close" >&3
echo "quit" >&3
exec 3>&-
wait "$mixer" 2>/dev/null || true
mixer=
kill "${players[@]:10}" 2>/dev/null || true
players=("${players[@]:0:10}")

if [ -x "$app" ] && command -v Xvfb >/dev/null 2>&1; then
  display=:$((80 + RANDOM % 9))
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
  DISPLAY=$display QT_QPA_PLATFORM=xcb "$app" --audio "$server" --settings-dir "$work/app-settings" --hidden \
    >"$work/app.log" 2>&1 &
  mixer=$!
  sleep 8
  window "the desktop application, ten applications playing, mixer closed"
else
  echo "the desktop application: not measured (no $app or no Xvfb)"
fi
