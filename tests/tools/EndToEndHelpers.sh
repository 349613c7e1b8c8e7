# Shared by the end-to-end scripts in this folder (sourced, not run). The script sets `limit` (the
# seconds one wait may take) and `work` (its temporary folder) first.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for DESCRIPTION COMMAND... — runs COMMAND every 0.1 s until it succeeds or `limit` passes.
wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out after ${limit}s waiting for: $what"
    sleep 0.1
  done
}

# show_files LINES NAME... — the last LINES lines of each of the work folder's files that exists.
show_files() {
  local lines=$1
  shift
  local f
  for f in "$@"; do
    [[ -f $work/$f ]] && { echo "----- $f (last $lines lines)"; tail -n "$lines" "$work/$f"; }
  done
  return 0
}
