#!/usr/bin/env bash
# The two browser extensions share their logic: extension-shared/ is the one source, and each
# extension folder carries a copy in shared/ so that it loads as it is, without a build step.
#   scripts/sync-extension-shared.sh          copy extension-shared/ into both extensions
#   scripts/sync-extension-shared.sh --check  fail when a copy differs from the source (CI)
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for ext in chrome-extension firefox-extension; do
  if [ "${1:-}" = "--check" ]; then
    if ! diff -r extension-shared "$ext/shared" >/dev/null; then
      echo "sync-extension-shared: $ext/shared differs from extension-shared/; run scripts/sync-extension-shared.sh" >&2
      diff -r extension-shared "$ext/shared" >&2 || true
      status=1
    fi
  else
    rm -rf "$ext/shared"
    cp -r extension-shared "$ext/shared"
  fi
done
exit $status
