#!/usr/bin/env bash
# The mixer's control interface end to end: the headless mixer on the demo world owns
# com.quonlabs.QuonMixer on a session bus of its own (dbus-run-session), and quonmixerctl, gdbus and
# a flood of calls drive it. Checks that commands act like the popover (the mixer's own channel
# list and notices), the exit statuses, that bad input over D-Bus is refused with InvalidArgs and
# changes nothing, that the installed introspection data is what the mixer offers, that watch
# follows changes at most ten times a second, that a thousand calls a second are all answered, and
# what quonmixerctl says, in English or Turkish, once no mixer runs.
#
#   ControlBusEndToEnd.sh HEADLESS QUONMIXERCTL CONTROL_BUS_RATE INTERFACE_XML
set -euo pipefail

if [[ -z "${QUON_CONTROL_E2E_SESSION:-}" ]]; then
  command -v dbus-run-session >/dev/null || { echo "dbus-run-session is not installed"; exit 77; }
  for tool in gdbus busctl dbus-send python3; do
    command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
  done
  export QUON_CONTROL_E2E_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi

headless=$1
ctl=$2
rate=$3
xml=$4
limit=${QUON_CONTROL_E2E_TIMEOUT:-120} # seconds per wait

work=$(mktemp -d "${TMPDIR:-/tmp}/quon-control-e2e.XXXXXX")
export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export LANG=C.UTF-8 LANGUAGE= LC_ALL= LC_MESSAGES=
mixer_pid=
second_pid=
watch_pid=

cleanup() {
  local status=$?
  exec 3>&- 2>/dev/null || true
  for pid in $mixer_pid $second_pid $watch_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ $status -ne 0 ]]; then
    show_files 40 mixer.out mixer.err second.err watch.out ctl.err
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=EndToEndHelpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/EndToEndHelpers.sh"

# ctl_status EXPECTED ARGS... — runs quonmixerctl, checks its exit status, keeps stderr in ctl.err.
ctl_status() {
  local expected=$1
  shift
  local status=0
  "$ctl" "$@" >"$work/ctl.out" 2>"$work/ctl.err" || status=$?
  [[ $status -eq $expected ]] || fail "quonmixerctl $* exited with $status, not $expected: $(cat "$work/ctl.err")"
}
mixer_said() { grep -qF -- "$1" "$work/mixer.out"; }
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
call() { gdbus call --session --dest com.quonlabs.QuonMixer --object-path /com/quonlabs/QuonMixer \
  --method "com.quonlabs.QuonMixer1.$1" -- "${@:2}"; }

# --- The mixer, reading commands from a pipe that this script holds open -----------------------
mkfifo "$work/in"
"$headless" --audio sim --tab-port 0 --settings-dir "$work/settings" <"$work/in" >"$work/mixer.out" 2>"$work/mixer.err" &
mixer_pid=$!
exec 3>"$work/in"
mixer_answers() { "$ctl" list >/dev/null 2>&1; }
wait_for "the mixer on the bus" mixer_answers
wait_for "the first channel list" mixer_said "channels ("

# A second mixer finds the name taken and runs on without remote control.
"$headless" --audio sim --tab-port 0 --settings-dir "$work/settings2" </dev/null >/dev/null 2>"$work/second.err" &
second_pid=$!
second_said() { grep -q "remote control is off: another program already owns com.quonlabs.QuonMixer" "$work/second.err"; }
wait_for "the second mixer to say the name is taken" second_said
wait "$second_pid" || true
second_pid=

# --- Commands act like the popover ---------------------------------------------------------------
ctl_status 0 list --json
channels=$(json 'len(d)' <"$work/ctl.out")
((channels >= 2)) || fail "the demo world should show at least two channels: $(cat "$work/ctl.out")"
ctl_status 0 set MUSIC 50%
wait_for "Music at half volume in the mixer's list" mixer_said "Music [com.apple.Music] vol=0.50"
ctl_status 0 set music -6.0206dB
ctl_status 0 get com.apple.Music --json
[[ $(json 'round(d["volume"], 3)' <"$work/ctl.out") == 0.25 ]] || fail "-6 dB from 0.5 should be 0.25: $(cat "$work/ctl.out")"
ctl_status 0 mute music
wait_for "the notice of the mute" mixer_said "notice: Muted Music"
ctl_status 0 pan music left
ctl_status 0 eq music PODCAST
ctl_status 0 get music
grep -q "sessiz\|muted" "$work/ctl.out" && grep -q "pan -1.00" "$work/ctl.out" && grep -q "eq podcast" "$work/ctl.out" ||
  fail "get should show mute, balance and equaliser: $(cat "$work/ctl.out")"
ctl_status 0 ceiling zoom 60%
ctl_status 0 lock zoom
ctl_status 2 set zoom 40%
grep -q "is locked" "$work/ctl.err" || fail "a locked channel should refuse: $(cat "$work/ctl.err")"
ctl_status 0 get zoom --json
[[ $(json '(d["locked"], d["ceiling"])' <"$work/ctl.out") == "(True, 0.6)" ]] ||
  fail "get should show the lock and the ceiling: $(cat "$work/ctl.out")"
ctl_status 0 lock zoom off
ctl_status 2 set zoom 80%
ctl_status 0 ceiling zoom off
ctl_status 0 set zoom 80%
ctl_status 0 master 30%
# Properties follow within the coalescing interval.
master_property_is() {
  [[ $(busctl --user get-property com.quonlabs.QuonMixer /com/quonlabs/QuonMixer com.quonlabs.QuonMixer1 \
    MasterVolume) == "d $1" ]]
}
wait_for "the MasterVolume property to read 0.3" master_property_is 0.3
ctl_status 0 scene save Late Show
ctl_status 0 scene list
grep -qx "Late Show" "$work/ctl.out" || fail "the saved scene should be listed"

# --- Exit statuses ---------------------------------------------------------------------------------
while IFS='|' read -r expected args; do
  read -r -a words <<<"$args"
  ctl_status "$expected" "${words[@]}"
done <<'EOF'
1|set nosuchapp 50%
1|set com 50%
1|scene recall nosuchscene
1|route music nosuchdevice
2|set music loud
2|set music 150%
2|pan music 2
2|frobnicate
2|mute
EOF
ctl_status 1 set com 50%
grep -q "Google Chrome \[com.google.Chrome\]" "$work/ctl.err" || fail "an ambiguous name should list the candidates"
ctl_status 2

# --- Bad input over D-Bus: refused with InvalidArgs, nothing changes -----------------------------
ctl_status 0 list --json
before=$(cat "$work/ctl.out")
long=$(printf 'x%.0s' {1..300})
while IFS='|' read -r method args; do
  read -r -a words <<<"${args//LONG/$long}"
  status=0
  call "$method" "${words[@]}" >"$work/gdbus.out" 2>&1 || status=$?
  ((status != 0)) && grep -q "org.freedesktop.DBus.Error.InvalidArgs" "$work/gdbus.out" ||
    fail "$method ${args:0:40} should be refused with InvalidArgs: $(head -c 300 "$work/gdbus.out")"
done <<'EOF'
SetVolume|com.apple.Music nan
SetVolume|com.apple.Music inf
SetVolume|com.apple.Music 1.2
SetVolume|no.such.app 0.5
SetPan|com.apple.Music -inf
StepVolume|com.apple.Music nan
SetMasterVolume|2.0
SetEqualizer|com.apple.Music 'loudness'
Route|com.apple.Music 'nowhere'
SaveScene|LONG
ToggleMute|LONG
EOF
# Arguments of the wrong types, which gdbus would not send.
status=0
dbus-send --session --print-reply --dest=com.quonlabs.QuonMixer /com/quonlabs/QuonMixer \
  com.quonlabs.QuonMixer1.SetVolume string:com.apple.Music string:half >"$work/gdbus.out" 2>&1 || status=$?
((status != 0)) && grep -q "org.freedesktop.DBus.Error.InvalidArgs" "$work/gdbus.out" ||
  fail "a volume given as a string should be refused with InvalidArgs: $(cat "$work/gdbus.out")"
ctl_status 0 list --json
[[ $(cat "$work/ctl.out") == "$before" ]] || fail "refused calls changed the channels"

# --- The installed interface description is what the mixer offers --------------------------------
interface_of() { python3 -c '
import re, sys
text = sys.stdin.read()
m = re.search(r"<interface name=\"com.quonlabs.QuonMixer1\">.*?</interface>", text, re.S)
print(re.sub(r"\s+", " ", re.sub(r">\s*<", "><", m.group(0))) if m else "")'; }
live=$(gdbus call --session --dest com.quonlabs.QuonMixer --object-path /com/quonlabs/QuonMixer \
  --method org.freedesktop.DBus.Introspectable.Introspect | python3 -c 'import ast,sys; print(ast.literal_eval(sys.stdin.read().strip().rstrip(",)").lstrip("(")))' | interface_of)
shipped=$(interface_of <"$xml")
[[ -n $live && $live == "$shipped" ]] || fail "the installed interface description differs from the mixer's:
live:    $live
shipped: $shipped"

# --- watch follows changes, at most ten lines a second ---------------------------------------------
"$ctl" watch --json >"$work/watch.out" 2>&1 &
watch_pid=$!
watch_lines() { [[ $(wc -l <"$work/watch.out") -ge $1 ]]; }
wait_for "watch's first line" watch_lines 1
ctl_status 0 master 40%
watch_saw_master() { grep -q '"master":0.4' "$work/watch.out"; }
wait_for "watch to follow the master volume" watch_saw_master

# --- A thousand calls a second, half of them changes: all answered, the mixer keeps up -----------
lines_before=$(wc -l <"$work/watch.out")
"$rate" --calls 2000 --rate 1000 --window 64 >"$work/rate.out" || fail "the flood had errors: $(cat "$work/rate.out")"
cat "$work/rate.out"
seconds=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' "$work/rate.out")
sleep 0.5
lines=$(($(wc -l <"$work/watch.out") - lines_before))
max_lines=$(python3 -c "import math; print(math.ceil(($seconds + 0.5) * 10) + 2)")
((lines <= max_lines)) || fail "watch printed $lines lines in ${seconds}s of changes (at most $max_lines expected)"
((lines >= 1)) || fail "watch printed nothing during the flood"
last=$(sed -E 's/.*last_volume=([0-9.]+).*/\1/' "$work/rate.out")
ctl_status 0 list --json
[[ $(json '"%.2f" % d[0]["volume"]' <"$work/ctl.out") == "$last" ]] || fail "the last volume of the flood did not stick"
kill "$watch_pid"
wait "$watch_pid" 2>/dev/null || true
watch_pid=
grep -qi "error" "$work/mixer.err" && fail "the mixer reported errors: $(cat "$work/mixer.err")"

# --- No mixer: exit status 3 with a hint, in the mixer's language --------------------------------
echo quit >&3
exec 3>&-
wait "$mixer_pid" || fail "the mixer exited with status $?"
mixer_pid=
ctl_status 3 list
grep -q "no mixer is running (start it with \`quonmixer\`" "$work/ctl.err" || fail "no hint: $(cat "$work/ctl.err")"
mkdir -p "$XDG_CONFIG_HOME/QuonMixer"
echo '{"com.quonlabs.preferredLanguage": "tr"}' >"$XDG_CONFIG_HOME/QuonMixer/user-defaults.json"
ctl_status 3 master +5%
grep -q "çalışan bir mikser yok" "$work/ctl.err" || fail "the hint should follow the Turkish setting: $(cat "$work/ctl.err")"
echo "control bus end to end: $channels channels; commands, exit statuses, refusals, introspection, watch and $(cat "$work/rate.out")"
