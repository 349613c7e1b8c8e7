#!/usr/bin/env bash
# ctest counts a skipped test as passed and shows its output only with -V, so a test that skips
# (a sound server that cannot be installed on this machine, say) would not say why. This prints each
# reason the last ctest run of a build folder logged for a skip, once, with how many tests gave it.
#   scripts/skip-reasons.sh <build folder>
set -euo pipefail
log="${1:?usage: $0 <build folder>}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
# GoogleTest writes "<file>:<line>: Skipped", the message, then "[  SKIPPED ] <test>".
awk '/: Skipped$/ { inside = 1; next } /^\[  SKIPPED \]/ { inside = 0 } inside && NF' "$log" | sort | uniq -c |
  sort -rn | while read -r count reason; do
  if [ "$count" -eq 1 ]; then tests="1 test"; else tests="$count tests"; fi
  echo "ctest: $tests skipped: $reason"
done
