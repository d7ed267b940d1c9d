#!/usr/bin/env bash
# orvalis-central-dev as a program: flags, passwords from flags and from the
# environment, the printed accounts, sign-in over HTTP, a clean stop on
# SIGTERM, and a second start on the same data.
# Usage: central_dev_cli_test.sh <path of orvalis-central-dev>
set -euo pipefail
BIN=$1
DIR=$(mktemp -d)
PID=""
cleanup() {
  if [[ -n "$PID" ]]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$DIR"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts the server with output into a pipe; reads `count` lines from it.
start() {
  local count=$1; shift
  rm -f "$DIR/out"; mkfifo "$DIR/out"
  "$BIN" --host 127.0.0.1 --port 0 --data "$DIR/data" --bcrypt-cost 4 "$@" >"$DIR/out" &
  PID=$!
  exec 3<"$DIR/out"
  LINES=()
  local line
  for ((i = 0; i < count; i++)); do
    read -r -t 30 line <&3 || fail "no output from the server"
    LINES+=("$line")
  done
  URL=$(grep -o 'http://127\.0\.0\.1:[0-9]*' <<<"${LINES[0]}") || fail "no address in: ${LINES[0]}"
}

stop() {
  kill -TERM "$PID"
  local rc=0
  wait "$PID" || rc=$?
  PID=""
  exec 3<&-
  [[ $rc -eq 0 ]] || fail "exit status $rc after SIGTERM"
}

sign_in() {
  python3 - "$URL" "$1" "$2" <<'PY'
import json, sys, urllib.request, urllib.error
url, email, password = sys.argv[1:]
body = json.dumps({"email": email, "password": password, "hardware_id": "orvalis-desktop"}).encode()
req = urllib.request.Request(url + "/api/auth/login", body, {"Content-Type": "application/json"})
try:
    reply = json.load(urllib.request.urlopen(req, timeout=10))
except urllib.error.HTTPError as e:
    reply = json.load(e)
print("ok" if reply.get("success") is True and reply["user_data"]["email"] == email else "refused")
PY
}

ORVALIS_DEMO_ADMIN_PASSWORD=desde-entorno start 4 --medico-password desde-flag
[[ "${LINES[1]}" == *"admin@demo.orvalis.test  contraseña: desde-entorno" ]] || fail "${LINES[1]}"
[[ "${LINES[2]}" == *"medico@demo.orvalis.test  contraseña: desde-flag" ]] || fail "${LINES[2]}"
random=$(awk '{print $NF}' <<<"${LINES[3]}")
[[ ${#random} -ge 16 ]] || fail "short random password: ${LINES[3]}"
[[ $(sign_in admin@demo.orvalis.test desde-entorno) == ok ]] || fail "admin sign-in"
[[ $(sign_in secretaria@demo.orvalis.test "$random") == ok ]] || fail "random password sign-in"
[[ $(sign_in admin@demo.orvalis.test otra) == refused ]] || fail "wrong password accepted"
stop

# A second start keeps the accounts and prints no password it does not set.
start 2
[[ "${LINES[1]}" == Cuentas\ demo:* ]] || fail "${LINES[1]}"
[[ $(sign_in secretaria@demo.orvalis.test "$random") == ok ]] || fail "seed lost"
stop

"$BIN" --port 70000 >/dev/null 2>&1 && fail "port 70000 accepted"
"$BIN" --nope x >/dev/null 2>&1 && fail "unknown flag accepted"
echo "central_dev_cli: ok"
