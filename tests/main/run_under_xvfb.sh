#!/usr/bin/env bash
# Runs a command on a throwaway virtual X display (xvfb-run -a picks a free
# one). Exits 77 (CTest's skip) when Xvfb is missing, unless
# ORVALIS_REQUIRE_SERVERS is set: then a missing Xvfb is a failure.
set -euo pipefail
if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v Xvfb >/dev/null 2>&1; then
  if [[ -n ${ORVALIS_REQUIRE_SERVERS:-} ]]; then
    echo "run_under_xvfb: Xvfb is required but not installed" >&2
    exit 1
  fi
  echo "run_under_xvfb: Xvfb not installed, skipping" >&2
  exit 77
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$@"
