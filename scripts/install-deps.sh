#!/usr/bin/env bash
# Installs the Debian packages this tree needs, and never removes or downgrades one.
#   scripts/install-deps.sh run    what building and running quonmixer and quonmixer-headless needs
#   scripts/install-deps.sh test   the above, plus what the tests, the benchmarks and the fuzzers need
#                                  (the default)
# The npm packages of the browser tests are installed by scripts/run-browser-tests.sh (npm ci).
#
# A desktop already has packages of its own that some of ours cannot be installed beside: on a
# Debian 12 desktop with PipeWire, `pulseaudio` conflicts with `pipewire-alsa` and `pipewire-audio`,
# and apt would remove them (and with them the ALSA applications' way to the sound server). So apt
# first simulates the installation; a package whose installation would remove or downgrade an
# installed one is skipped, with one line naming what it would remove and what goes without it, and
# the rest is installed with --no-remove, which makes apt stop rather than remove anything.
# Idempotent: nothing is printed and apt is not called when nothing is missing.
set -euo pipefail

mode="${1:-test}"

# Building and running the application. The dev preset configures the tests and the benchmarks
# too (CMake needs GoogleTest and Google Benchmark to configure it), and `make run` then `make check`
# share its one build folder, so their small header and static-library packages are here as well.
run_packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  ccache              # builds in any checkout of this tree share objects (see the Makefile)
  nlohmann-json3-dev
  libasio-dev
  libicu-dev          # Unicode case folding: names that match in every language
  libsystemd-dev      # sd-bus: notifications, the suite bus, rtkit
  libpipewire-0.3-dev
  libpulse-dev
  libxcb1-dev         # X11 global shortcuts: key grabs on the root window
  libxcb-keysyms1-dev # X11 global shortcuts: keysym to keycode lookup
  libgtest-dev libgmock-dev libbenchmark-dev
  # The desktop application (Qt 6 Quick) and the QML modules it imports.
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-svg-dev libgl-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
)

# The tests, the benchmarks and the fuzzers, beyond the above.
test_packages=(
  git
  clang
  libclang-rt-14-dev  # libFuzzer and the sanitizers of the clang builds
  clang-format
  clang-tidy
  dbus
  dbus-daemon         # private session buses (dbus-run-session)
  chromium            # the browser extensions end to end
  firefox-esr         # the Firefox extension end to end (headless, over WebDriver BiDi)
  iproute2            # `ip`: loopback up in the Firefox run's network namespace
  # The private sound servers the backends' tests start, and their command-line clients.
  pipewire
  pipewire-bin
  pipewire-pulse
  wireplumber
  pulseaudio
  pulseaudio-utils
  sox
  # The application's offscreen/Xvfb UI tests; the tray and shortcut tests synthesise key presses.
  qml6-module-qttest
  # Every language's name in the language picker draws (the package recommends these fonts).
  fonts-dejavu-core fonts-thai-tlwg fonts-lohit-deva fonts-noto-cjk
  xvfb
  xdotool
  # The Debian package (`make package`, `make package-check`): dpkg-shlibdeps finds its
  # dependencies, rsvg-convert renders the icon's PNG sizes, and the validators check the result.
  dpkg-dev
  librsvg2-bin
  lintian
  appstream
  desktop-file-utils
)
# The browser end-to-end tests run on Node.js with npm; a machine that already has them (from any
# source) keeps its own, otherwise Debian's are installed.
if ! command -v node >/dev/null 2>&1; then test_packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then test_packages+=(npm); fi

# What goes without a package when it cannot be installed here.
declare -A without=(
  [pulseaudio]="the PulseAudio backend's tests and the Firefox extension's end-to-end run will be skipped; run them on a machine where pulseaudio can be installed (one without pipewire-audio and pipewire-alsa, such as a VM or CI)"
  [pulseaudio-utils]="the PulseAudio backend's tests will be skipped"
  [pipewire]="the PipeWire backend's tests will be skipped"
  [pipewire-bin]="the PipeWire backend's tests will be skipped"
  [wireplumber]="the PipeWire backend's tests will be skipped"
  [firefox-esr]="the Firefox extension's end-to-end run will be skipped"
)

case "$mode" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

installed="$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' 2>/dev/null | awk '$1 == "installed" { print $2 }')"
missing=()
for p in "${packages[@]}"; do
  if ! grep -qxF "$p" <<<"$installed"; then missing+=("$p"); fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# What installing the given packages would do to the installed ones, from apt's simulation (which
# needs no root): empty when nothing would be removed or downgraded and apt can install them all,
# otherwise one phrase saying what goes wrong.
harm() {
  local output status=0
  output="$(apt-get install -s --no-install-recommends "$@" 2>&1)" || status=$?
  local removed downgraded
  removed="$(awk '$1 == "Remv" || $1 == "Purg" { print $2 }' <<<"$output" | sort -u | paste -sd, - |
    sed 's/,/, /g')"
  if [ -n "$removed" ]; then
    echo "installing it would remove the installed $removed"
    return
  fi
  # "Inst name [installed version] (new version ...)": a new version below the installed one.
  downgraded="$(awk '$1 == "Inst" && $3 ~ /^\[/ {
      old = $3; new = $4; gsub(/[][]/, "", old); sub(/^\(/, "", new); print $2, old, new
    }' <<<"$output" | while read -r name old new; do
      if dpkg --compare-versions "$new" lt "$old"; then echo "$name"; fi
    done | paste -sd, - | sed 's/,/, /g')"
  if [ -n "$downgraded" ]; then
    echo "installing it would downgrade the installed $downgraded"
    return
  fi
  if [ "$status" -ne 0 ]; then
    echo "apt cannot install it here ($(grep -m1 '^E:' <<<"$output" | sed 's/^E: //'))"
  fi
}

# Splits `missing` into `installable` (together harmless) and the packages that must be skipped,
# each with its reason in `skipped`. Halving finds the few harmful packages in a few simulations; a
# harm that only a combination of harmless packages causes is then found one package at a time.
declare -A skipped
installable=()
find_harmful() {
  local reason
  reason="$(harm "$@")"
  [ -z "$reason" ] && return
  if [ $# -eq 1 ]; then
    skipped[$1]="$reason"
    return
  fi
  local half=$(($# / 2))
  find_harmful "${@:1:half}"
  find_harmful "${@:half+1}"
}
plan() {
  skipped=()
  installable=()
  find_harmful "$@"
  local rest=() p reason
  for p in "$@"; do
    [ -z "${skipped[$p]:-}" ] && rest+=("$p")
  done
  if [ ${#rest[@]} -gt 0 ] && [ -n "$(harm "${rest[@]}")" ]; then
    for p in "${rest[@]}"; do
      reason="$(harm "${installable[@]}" "$p")"
      if [ -n "$reason" ]; then skipped[$p]="$reason"; else installable+=("$p"); fi
    done
  else
    installable=("${rest[@]}")
  fi
}

updated=0
refresh() {
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
}

# Without package lists (a fresh machine) every name is unknown: fetch them before looking closer.
if ! compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then refresh; fi
plan "${missing[@]}"
# Installing needs current lists (and a package that old ones do not know may be in new ones). When
# the packages planned still install harmlessly on the new lists, the plan stands.
if [ ${#installable[@]} -gt 0 ] || grep -q "Unable to locate" <<<"${skipped[*]:-}"; then
  if [ "$updated" -eq 0 ]; then
    refresh
    unknown=()
    for p in "${!skipped[@]}"; do
      if grep -q "Unable to locate" <<<"${skipped[$p]}"; then unknown+=("$p"); fi
    done
    if [ -z "$(harm "${installable[@]}" "${unknown[@]}")" ]; then
      installable+=("${unknown[@]}")
      for p in "${unknown[@]}"; do unset "skipped[$p]"; done
    else
      plan "${missing[@]}"
    fi
  fi
fi

for p in "${missing[@]}"; do
  if [ -n "${skipped[$p]:-}" ]; then
    echo "install-deps: skipping $p: ${skipped[$p]}; ${without[$p]:-what needs it will not work here}"
  fi
done
[ ${#installable[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${installable[*]}"
$SUDO apt-get install -y -qq --no-install-recommends --no-remove "${installable[@]}"
