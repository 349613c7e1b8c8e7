#!/usr/bin/env bash
# Checks the Debian package that `make package` built in BUILD (default build/release):
#   scripts/check-package.sh [BUILD]
# - the validators: lintian (no error; warnings and notes are printed), appstreamcli and
#   desktop-file-validate on the files as packaged;
# - apt can satisfy its dependencies on this machine (a simulation: nothing is installed);
# - what the package must hold: a manual page for every program in /usr/bin, the icon in every size,
#   the browser extensions, the demo world;
# - its programs run from a copy unpacked into a temporary folder (dpkg-deb -x, so that the machine's
#   own packages are never installed, upgraded or removed): every program answers --help and
#   --version, quonmixer-headless plays the packaged demo world and quits on command, and the
#   application starts offscreen on that world, shows its mixer and stops cleanly on SIGTERM.
# The programs run with their own HOME, XDG folders and no session bus, and the bridge on a free
# loopback port, so that nothing reaches a mixer or settings of the person running the check.
set -euo pipefail

build="${1:-build/release}"
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
deb="$build/quonmixer_${version}_$(dpkg --print-architecture).deb"
if [ ! -f "$deb" ]; then
  echo "check-package: $deb not found (make package builds it)" >&2
  exit 1
fi

failures=0
fail() {
  echo "check-package: FAIL: $*" >&2
  failures=$((failures + 1))
}

work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb --info "$deb"

echo "== lintian"
# As root lintian adds that running as root is not recommended; that line is not about the package.
status=0
report="$(lintian --display-info --fail-on error "$deb" 2>&1)" || status=$?
grep -v "running with root privileges" <<<"$report" || true
[ "$status" -eq 0 ] || fail "lintian reports errors (status $status)"

root="$work/root"
dpkg-deb -x "$deb" "$root"

echo "== appstreamcli, desktop-file-validate"
metainfo="$root/usr/share/metainfo/com.quonlabs.quonmixer.metainfo.xml"
desktop="$root/usr/share/applications/com.quonlabs.quonmixer.desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
# The metainfo file together with the desktop entry and the icons it names, as a software centre
# would read them.
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree"
desktop-file-validate "$desktop" && echo "$desktop: valid" || fail "desktop-file-validate"

echo "== dependencies ($(dpkg-deb -f "$deb" Depends))"
# A simulation only: apt says whether it could install the package here, and touches nothing.
if ! simulation="$(apt-get install -s --no-install-recommends "$(realpath "$deb")" 2>&1)"; then
  echo "$simulation" >&2
  fail "apt cannot satisfy the package's dependencies"
fi

echo "== contents"
for path in \
  usr/libexec/quonmixer/quonmixer-pipewire-guard \
  usr/libexec/quonmixer/quonmixer-pulse-guard \
  usr/share/icons/hicolor/scalable/apps/quonmixer.svg \
  usr/share/icons/hicolor/48x48/apps/quonmixer.png \
  usr/share/icons/hicolor/64x64/apps/quonmixer.png \
  usr/share/icons/hicolor/128x128/apps/quonmixer.png \
  usr/share/quonmixer/chrome-extension/manifest.json \
  usr/share/quonmixer/firefox-extension/manifest.json \
  usr/share/quonmixer/worlds/demo.json \
  usr/share/doc/quonmixer/copyright \
  usr/share/doc/quonmixer/changelog.gz \
  usr/share/dbus-1/interfaces/com.quonlabs.QuonMixer1.xml \
  usr/share/bash-completion/completions/quonmixerctl \
  usr/share/zsh/vendor-completions/_quonmixerctl \
  usr/share/fish/vendor_completions.d/quonmixerctl.fish; do
  [ -f "$root/$path" ] || fail "/$path is missing"
done
programs=()
for program in "$root"/usr/bin/*; do programs+=("$(basename "$program")"); done
for name in quonmixer quonmixer-headless quonmixerctl suite-command tab-bridge-server; do
  [ -x "$root/usr/bin/$name" ] || fail "/usr/bin/$name is missing"
done
for name in "${programs[@]}"; do
  [ -f "$root/usr/share/man/man1/$name.1.gz" ] || fail "/usr/bin/$name has no manual page"
done
echo "programs: ${programs[*]}"

# Everything the programs write goes below the work folder.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
export XDG_STATE_HOME="$work/home/state" XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

echo "== --help, --version"
for program in "${programs[@]/#/$root/usr/bin/}" "$root/usr/libexec/quonmixer/quonmixer-pipewire-guard" \
  "$root/usr/libexec/quonmixer/quonmixer-pulse-guard"; do
  name="$(basename "$program")"
  for option in --help --version; do
    status=0
    output="$(timeout 10 "$program" "$option" </dev/null 2>"$work/stderr")" || status=$?
    if [ "$status" -ne 0 ] || [ -z "$output" ]; then
      fail "$name $option: status $status, $(wc -c <<<"$output") bytes on stdout; stderr: $(head -c 300 "$work/stderr")"
    fi
  done
  line="$(timeout 10 "$program" --version 2>/dev/null || true)"
  echo "$line"
  [[ "$line" == "$name $version "* ]] || fail "$name --version says \"$line\", not \"$name $version …\""
done

echo "== quonmixer-headless --audio sim"
# Two seconds of the demo world, then its channel list and quit.
status=0
{
  sleep 2
  echo channels
  echo quit
} | timeout 40 "$root/usr/bin/quonmixer-headless" --audio sim --tab-port 0 >"$work/headless.out" 2>&1 ||
  status=$?
head -n 20 "$work/headless.out"
[ "$status" -eq 0 ] || fail "quonmixer-headless exited with status $status (124: it did not quit)"
grep -q "^QuonMixer headless on .*$root/usr/share/quonmixer/worlds/demo.json" "$work/headless.out" ||
  fail "quonmixer-headless did not play the packaged demo world"
grep -Eq '^channels \([1-9][0-9]*\)' "$work/headless.out" || fail "quonmixer-headless listed no channel"

echo "== quonmixer --audio sim (offscreen)"
# The QML modules are not linked, so nothing but this run tells whether the package's dependencies
# bring every one that the views load. The application sees only the modules of the qml6-module-*
# packages the package depends on (and theirs): a qt.conf beside the unpacked program points Qt's
# QML import folder at a folder holding just their files.
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
system_qml="/usr/lib/$multiarch/qt6/qml"
qml_packages=()
pending=($(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | awk '$1 ~ /^qml6-module-/ { print $1 }'))
while [ ${#pending[@]} -gt 0 ]; do
  package="${pending[0]}"
  pending=("${pending[@]:1}")
  [[ " ${qml_packages[*]} " == *" $package "* ]] && continue
  qml_packages+=("$package")
  if ! depends="$(dpkg-query -W -f='${Depends}' "$package" 2>/dev/null)"; then
    fail "$package is not installed here (make deps-run installs it), so the QML modules cannot be checked"
    continue
  fi
  pending+=($(tr ',|' '\n\n' <<<"$depends" | awk '$1 ~ /^qml6-module-/ { print $1 }'))
done
echo "QML modules from: ${qml_packages[*]}"
for package in "${qml_packages[@]}"; do
  dpkg-query -L "$package" 2>/dev/null | grep "^$system_qml/" | while read -r file; do
    if [ -f "$file" ]; then
      mkdir -p "$(dirname "$work/qml/${file#"$system_qml/"}")"
      ln -s "$file" "$work/qml/${file#"$system_qml/"}"
    fi
  done
done
cat >"$root/usr/bin/qt.conf" <<EOF
[Paths]
Prefix=/usr
ArchData=lib/$multiarch/qt6
Libraries=lib/$multiarch
LibraryExecutables=lib/qt6/libexec
Plugins=lib/$multiarch/qt6/plugins
Data=share/qt6
Translations=share/qt6/translations
QmlImports=$work/qml
Qml2Imports=$work/qml
EOF
unset QML_IMPORT_PATH QML2_IMPORT_PATH
# The window is drawn offscreen, and the log says when its first frame was shown. dbus-run-session
# gives it a session bus of its own (the tray and the notifications look for one); the application
# writes its pid and becomes the session's child, so that SIGTERM reaches it as it would from a
# session manager. It ends with status 0 after SIGTERM (and the session with it).
log="$XDG_STATE_HOME/Quonlabs/QuonMixer/logs/quonmixer.log"
QT_QPA_PLATFORM=offscreen dbus-run-session -- sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$work/app.pid" \
  "$root/usr/bin/quonmixer" --audio sim >"$work/app.out" 2>&1 &
session=$!
pids+=("$session")
for _ in $(seq 150); do
  if grep -qs "mixer shown" "$log" || ! kill -0 "$session" 2>/dev/null; then break; fi
  sleep 0.2
done
shown=0
grep -qs "mixer shown" "$log" && shown=1
if [ -s "$work/app.pid" ]; then kill -TERM "$(cat "$work/app.pid")" 2>/dev/null || true; fi
for _ in $(seq 100); do
  kill -0 "$session" 2>/dev/null || break
  sleep 0.2
done
status=0
if kill -0 "$session" 2>/dev/null; then
  fail "quonmixer did not stop within 20 s of SIGTERM"
  kill -KILL "$(cat "$work/app.pid")" 2>/dev/null || true
fi
wait "$session" || status=$?
pids=()
head -n 20 "$work/app.out"
grep "mixer shown" "$log" | tail -n 1 || true
[ "$shown" -eq 1 ] || fail "quonmixer did not show its mixer (log: $(tail -n 5 "$log" 2>/dev/null))"
[ "$status" -eq 0 ] || fail "quonmixer exited with status $status after SIGTERM"

if [ "$failures" -gt 0 ]; then
  echo "check-package: $failures failure(s)" >&2
  exit 1
fi
echo "check-package: $deb passed"
