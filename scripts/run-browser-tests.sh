#!/usr/bin/env bash
# The browser extensions' checks: the shared code is in sync in both extensions, the Firefox
# extension passes the static add-on linter (offline), and the Chromium extension works end to end
# in Debian's headless Chromium against the bridge tool of the given build folder.
#   scripts/run-browser-tests.sh [build folder, default build/asan]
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
# Never a browser download: the tests drive /usr/bin/chromium. No update checks either.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 NO_UPDATE_NOTIFIER=1
npm ci --no-audit --no-fund --loglevel=error
npm run -s lint-firefox
node run-tests.mjs "$tool"
