#!/usr/bin/env bash
# The mixer and a sibling application as two processes on a session bus of their own: the headless
# mixer on the demo world, tools/suite-command sending it each command and reading its live status
# and tile, dbus-monitor listening to the suite's signals. Checks that the mixer acted (the status
# it publishes, the channel list and notices it prints, the sessions it built), that every command
# is answered by a telemetry signal on the bus, and that the status and tile are gone once the
# mixer has stopped.
#
#   SuiteBusEndToEnd.sh HEADLESS SUITE_COMMAND
#
# Starts its own bus with dbus-run-session and keeps every file in a temporary XDG tree. Waits by
# polling with generous limits, so that a sanitizer build on a loaded machine passes as well.
set -euo pipefail

if [[ -z "${QUON_SUITE_E2E_SESSION:-}" ]]; then
  command -v dbus-run-session >/dev/null || { echo "dbus-run-session is not installed"; exit 77; }
  export QUON_SUITE_E2E_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi

headless=$1
suite=$2
limit=${QUON_SUITE_E2E_TIMEOUT:-120} # seconds per wait

work=$(mktemp -d "${TMPDIR:-/tmp}/quon-suite-e2e.XXXXXX")
export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
telemetry=$XDG_DATA_HOME/Quonlabs/SuiteTelemetry
mixer_pid=
monitor_pid=

cleanup() {
  local status=$?
  exec 3>&- 2>/dev/null || true
  [[ -n $mixer_pid ]] && kill "$mixer_pid" 2>/dev/null || true
  [[ -n $monitor_pid ]] && kill "$monitor_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [[ $status -ne 0 ]]; then
    show_files 60 mixer.out mixer.err monitor.log status.txt
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=EndToEndHelpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/EndToEndHelpers.sh"

# The mixer's status and tile as the sibling sees them, into status.txt.
read_status() { "$suite" --max-age 600 status >"$work/status.txt" 2>>"$work/suite.err"; }
status_has() { read_status && grep -qE -- "$1" "$work/status.txt"; }
signals() { grep -c -- "$1" "$work/monitor.log" || true; }
more_signals_than() { (($(signals "$1") > $2)); }
mixer_said() { grep -qF -- "$1" "$work/mixer.out"; }
# The channel lines of the status: `  channel id="…" … playing|silent muted|unmuted …`.
channel_lines() { grep '^  channel ' "$work/status.txt" || true; }
# The last channel list the mixer printed, one line per channel.
last_mixer_channels() { awk '/^channels \(/ { block = "" ; next } /^  [0-9]+\. / { block = block $0 "\n" } END { printf "%s", block }' "$work/mixer.out"; }

# --- The bus, watched by dbus-monitor (ready once it shows a signal sent after it started) -------
dbus-monitor --session "type='signal',interface='com.quonlabs.Suite'" >"$work/monitor.log" 2>&1 &
monitor_pid=$!
monitor_ready() {
  dbus-send --session --type=signal /com/quonlabs/Suite com.quonlabs.Suite.Notification \
    string:quon.e2e.ready string: && grep -q quon.e2e.ready "$work/monitor.log"
}
wait_for "dbus-monitor to listen" monitor_ready

# --- The mixer, reading commands from a pipe that this script holds open -----------------------
mkfifo "$work/in"
"$headless" --audio sim --settings-dir "$work/settings" <"$work/in" >"$work/mixer.out" 2>"$work/mixer.err" &
mixer_pid=$!
exec 3>"$work/in"

wait_for "the mixer's first status with channels" status_has '^  channel '
grep -q 'notifications are off' "$work/mixer.err" && fail "the mixer did not reach the session bus"
total=$(channel_lines | wc -l)
playing=$(channel_lines | grep -c ' playing ' || true)
((playing >= 2)) || fail "the demo world should have at least two playing channels (status: $(cat "$work/status.txt"))"
grep -q 'muted=0' "$work/status.txt" || fail "a fresh mixer has nothing muted"
music='id="com.apple.Music" .* playing unmuted'
grep -qE "$music" "$work/status.txt" || fail "the demo world's Music should play"

# --- Toggle one channel, named by its bundle id in another case with spaces around ------------
updates=$(signals com.quonlabs.suite.telemetryUpdated)
"$suite" mixerToggleAppMute "  COM.APPLE.MUSIC " >/dev/null
wait_for "Music muted in the status" status_has 'id="com.apple.Music" .* playing muted'
grep -q "muted=1 " "$work/status.txt" || fail "only Music should be muted: $(cat "$work/status.txt")"
wait_for "the notice of the toggle" mixer_said "notice: Muted Music"
wait_for "a telemetry signal after the toggle" more_signals_than com.quonlabs.suite.telemetryUpdated "$updates"
grep -q com.quonlabs.suite.command.quonmixer "$work/monitor.log" || fail "the command signal was not on the bus"

# --- Mute every playing channel: exactly the playing ones end muted ----------------------------
updates=$(signals com.quonlabs.suite.telemetryUpdated)
"$suite" mixerMuteAllActive >/dev/null
wait_for "every playing channel muted" status_has "muted=$playing "
wait_for "the notice of mute-all" mixer_said "notice: Muted $((playing - 1)) active audio app(s)"
wait_for "a telemetry signal after mute-all" more_signals_than com.quonlabs.suite.telemetryUpdated "$updates"
read_status
while IFS= read -r line; do
  case $line in
  *" playing muted"* | *" silent unmuted"*) ;;
  *) fail "after mute-all a playing channel must be muted and a silent one not: $line" ;;
  esac
done < <(channel_lines)
grep -qE "^tile \"$playing muted\" .*symbol=speaker.slash.fill tone=warning priority=64" "$work/status.txt" ||
  fail "the tile should show $playing muted: $(grep '^tile' "$work/status.txt")"
# The mixer's own view: every playing channel muted, each with a session of the engine behind it.
all_playing_muted_and_tapped() {
  local lines
  lines=$(last_mixer_channels)
  [[ $(grep -c ' playing' <<<"$lines") -eq $playing ]] || return 1
  ! grep ' playing' <<<"$lines" | grep -vq ' muted playing tapped'
}
echo channels >&3
wait_for "the mixer's channel list with every playing channel muted and tapped" all_playing_muted_and_tapped

# --- Unmute everything ---------------------------------------------------------------------------
updates=$(signals com.quonlabs.suite.telemetryUpdated)
"$suite" mixerUnmuteAll >/dev/null
wait_for "nothing muted" status_has "muted=0 "
wait_for "the notice of unmute-all" mixer_said "notice: Unmuted $playing app(s)"
wait_for "a telemetry signal after unmute-all" more_signals_than com.quonlabs.suite.telemetryUpdated "$updates"
read_status
[[ $(channel_lines | grep -c ' muted ' || true) -eq 0 ]] || fail "a channel is still muted: $(cat "$work/status.txt")"
[[ $(channel_lines | wc -l) -eq $total ]] || fail "the channel list changed size"
grep -qE "^tile \"$playing playing\" .*tone=active priority=76" "$work/status.txt" ||
  fail "the tile should show $playing playing: $(grep '^tile' "$work/status.txt")"

# --- Stop the mixer: its status and tile leave the suite -----------------------------------------
[[ -f $telemetry/quonmixer-live.json && -f $telemetry/LiveTile/quonmixer.json ]] || fail "no status or tile file"
echo quit >&3
exec 3>&-
mixer_gone() { ! kill -0 "$mixer_pid" 2>/dev/null; }
wait_for "the mixer to stop" mixer_gone
wait "$mixer_pid" || fail "the mixer exited with status $?"
mixer_pid=
[[ ! -e $telemetry/quonmixer-live.json ]] || fail "the status file outlived the mixer"
[[ ! -e $telemetry/LiveTile/quonmixer.json ]] || fail "the tile file outlived the mixer"
read_status
grep -qx 'status none' "$work/status.txt" && grep -qx 'tile none' "$work/status.txt" ||
  fail "a sibling still sees the mixer: $(cat "$work/status.txt")"
echo "suite bus end to end: $total channels, $playing playing; toggle, mute-all and unmute-all acted"
