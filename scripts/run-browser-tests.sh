#!/usr/bin/env bash
# The browser extensions' checks: the shared code is in sync in both extensions, the Firefox
# extension passes the static add-on linter (offline), and both extensions work end to end against
# the bridge tool of the given build folder: the Chromium one in Debian's headless Chromium, the
# Firefox one in Debian's headless Firefox ESR (the same checks: tests/browser/checks.mjs).
#   scripts/run-browser-tests.sh [build folder, default build/asan]
#
# Firefox contacts outside hosts by default (updates, telemetry, safe browsing, remote settings…).
# Its test profile turns that off, and in case a preference is missed the Firefox run has no way
# out at all: it runs, with its bridge, its sound server and its driver, inside a new network
# namespace that has only loopback (`unshare --net`, root). Where that namespace cannot be made,
# or Firefox ESR or PulseAudio (Firefox plays no sound without a sound server) is missing, the
# Firefox run is skipped with a line saying why; it is never counted as passed.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/asan}"
tool="$PWD/$build/tools/tab-bridge-server"
if [ ! -x "$tool" ]; then
  echo "run-browser-tests: $tool is missing; build the ${build#build/} preset first" >&2
  exit 1
fi

bash scripts/sync-extension-shared.sh --check

cd tests/browser
# Never a browser download: the tests drive /usr/bin/chromium and /usr/bin/firefox-esr. No update
# checks either.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 NO_UPDATE_NOTIFIER=1
npm ci --no-audit --no-fund --loglevel=error
npm run -s lint-firefox

status=0
node run-tests.mjs chromium "$tool" || status=1

firefox_skip=""
if ! command -v firefox-esr >/dev/null 2>&1; then
  firefox_skip="firefox-esr is not installed (scripts/install-deps.sh test installs it)"
elif ! command -v pulseaudio >/dev/null 2>&1; then
  firefox_skip="pulseaudio is not installed, and Firefox plays no sound without a sound server"
elif ! netns_error="$(unshare --net sh -c 'ip link set lo up' 2>&1)"; then
  firefox_skip="no loopback-only network namespace can be made here (unshare --net and ip need root): $netns_error"
fi
if [ -n "$firefox_skip" ]; then
  echo "run-browser-tests: SKIPPING the Firefox run, which has not passed: $firefox_skip"
else
  unshare --net sh -c 'ip link set lo up && exec node run-tests.mjs firefox "$1"' sh "$tool" || status=1
fi
exit $status
