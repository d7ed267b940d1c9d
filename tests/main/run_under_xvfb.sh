#!/usr/bin/env bash
# Runs a command on a throwaway virtual X display, then stops the display
# and waits for it to be gone. The server picks a free display number itself
# (-displayfd), so that runs one after the other, or next to other users of
# Xvfb, never meet on one display (xvfb-run -a can: a server still shutting
# down removes the socket of the next one on the same number).
#
# Exits 77 (CTest's skip) when Xvfb is missing, unless
# ORVALIS_REQUIRE_SERVERS is set: then a missing Xvfb is a failure.
set -euo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  if [[ -n ${ORVALIS_REQUIRE_SERVERS:-} ]]; then
    echo "run_under_xvfb: Xvfb is required but not installed" >&2
    exit 1
  fi
  echo "run_under_xvfb: Xvfb not installed, skipping" >&2
  exit 77
fi

dir=$(mktemp -d /tmp/orvalis-xvfb-XXXXXX)
xvfb_pid=""
cleanup() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$dir" 2>/dev/null || true
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
# The server writes its display number once it accepts clients.
for _ in $(seq 1 300); do
  [[ -s $dir/display ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s $dir/display ]]; then
  echo "run_under_xvfb: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi

display=:$(tr -d '[:space:]' <"$dir/display")
status=0
DISPLAY=$display "$@" || status=$?
if ((status != 0 && status != 77)); then
  echo "run_under_xvfb: the command failed on display $display; Xvfb said:" >&2
  cat "$dir/xvfb.log" >&2
fi
exit "$status"
