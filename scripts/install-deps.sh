#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the fuzzers need. The npm
# packages of the browser tests are installed by scripts/run-browser-tests.sh (npm ci).
# Idempotent: packages already installed are skipped, and apt is not touched at all when
# nothing is missing.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  git
  pkg-config
  clang
  libclang-rt-14-dev
  clang-format
  clang-tidy
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  nlohmann-json3-dev
  libasio-dev
  libsystemd-dev
  dbus-daemon
  chromium
  libpipewire-0.3-dev
  pipewire
  pipewire-bin
  pipewire-pulse
  wireplumber
  dbus
  pulseaudio-utils
  sox
  ccache              # builds in any checkout of this tree share objects (see the Makefile)
  # The desktop application (Qt 6 Quick) and its offscreen/Xvfb UI tests.
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtqml-workerscript qml6-module-qttest qt6-declarative-dev-tools libgl-dev xvfb
  libxcb1-dev         # X11 global shortcuts: key grabs on the root window
  libxcb-keysyms1-dev # X11 global shortcuts: keysym to keycode lookup
  xdotool             # tray and shortcut tests synthesise key presses
  # The PulseAudio backend (libpulse) and the server its tests start.
  pulseaudio
  libpulse-dev
)
# The browser end-to-end tests run on Node.js with npm; a machine that already has them (from any
# source) keeps its own, otherwise Debian's are installed.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
