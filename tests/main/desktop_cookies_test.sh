#!/usr/bin/env bash
# The desktop window keeps its cookies between runs: the user signs in by
# the keyboard in the window of a first run (against a local central
# server), closes it, and the second run's window opens signed in. The
# cookie file is the owner's alone (0600, in a 0700 folder). Run it through
# run_under_xvfb.sh.
#
# Usage: desktop_cookies_test.sh <path of orvalis> <path of orvalis-central-dev>
set -euo pipefail

orvalis=$1
central=$2
work=$(mktemp -d /tmp/orvalis-cookies-XXXXXX)
app_pid=""
wm_pid=""
central_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n $central_pid ]] && kill "$central_pid" 2>/dev/null || true
  [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" 2>/dev/null; } || true
}
trap cleanup EXIT

fail() {
  echo "desktop_cookies_test: $*" >&2
  for log in "$work"/orvalis-*.log "$work/central.log"; do
    [[ -f $log ]] && { echo "--- $log ---" >&2; cat "$log" >&2; }
  done
  exit 1
}

source "$(dirname "$0")/desktop_test_lib.sh"
desktop_require desktop_cookies_test openbox xdotool wmctrl xprop xdpyinfo import convert curl sqlite3
desktop_isolate_home
mkdir -p "$work/central"
cookies=$ORVALIS_DATA_DIR/escritorio/cookies.sqlite
desktop_start_wm

password=$(head -c 12 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
ORVALIS_DEMO_MEDICO_PASSWORD=$password "$central" --host 127.0.0.1 --port 0 --data "$work/central" \
  >"$work/central.log" 2>&1 &
central_pid=$!
central_url=""
central_up() { central_url=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*' "$work/central.log" || true); [[ -n $central_url ]]; }
poll 30 central_up || fail "the central server did not start"
export CENTRAL_SERVER_URL=$central_url

# Starts the program (run $1); sets $window and $url once its page is drawn.
url=""
start() {
  "$orvalis" >"$work/orvalis-$1.log" 2>&1 &
  app_pid=$!
  desktop_find_window "run $1"
  url=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*/' "$work/orvalis-$1.log" || true)
  [[ -n $url ]] || fail "the launcher printed no address (run $1)"
  drawn() {
    import -window "$window" "$work/screen.png" 2>/dev/null || return 1
    (($(convert "$work/screen.png" -format %k info: 2>/dev/null || echo 0) > 64))
  }
  poll 60 drawn || fail "the window stayed blank (run $1)"
}

stop() {
  wmctrl -i -c "$window"
  ended() { ! kill -0 "$app_pid" 2>/dev/null; }
  poll 15 ended || fail "the process did not end after its window was closed"
  wait "$app_pid" || fail "the process ended with status $?"
  app_pid=""
}

# The session cookie the window keeps for the local server.
session_cookie() {
  sqlite3 -readonly "file:$cookies?immutable=1" \
    "SELECT value FROM moz_cookies WHERE name = 'session' AND host = '127.0.0.1'" 2>/dev/null || true
}

# First run: sign in with the keyboard (the cursor starts in the e-mail field).
start 1
xdotool windowactivate --sync "$window" 2>/dev/null || true
sleep 0.5
xdotool type --delay 15 -- "medico@demo.orvalis.test"
xdotool key Tab
# A drawn password may start with "-"; after "--" it is text, not an option.
xdotool type --delay 15 -- "$password"
xdotool key Return
# The dashboard, drawn after the sign-in, is what the window shows.
signed_in() { [[ -n $(session_cookie) ]]; }
poll 30 signed_in || true
stop
[[ -n $(session_cookie) ]] || fail "no session cookie was kept after the first run"
[[ $(stat -c %a "$cookies") == 600 ]] || fail "the cookie file is $(stat -c %a "$cookies"), not 600"
[[ $(stat -c %a "$(dirname "$cookies")") == 700 ]] || fail "the cookie folder is not 700"

# Second run: the window sends the kept cookie; the server takes it as the
# signed-in doctor (the root leads to the dashboard, not to the sign-in).
start 2
location=$(curl -s -o /dev/null -w '%{redirect_url}' --cookie "session=$(session_cookie)" "$url")
[[ $location == */dashboard ]] || fail "the kept session leads to '$location', not the dashboard"
anonymous=$(curl -s -o /dev/null -w '%{redirect_url}' "$url")
[[ $anonymous != */dashboard ]] || fail "the root leads to the dashboard without a session"
stop
echo "desktop_cookies_test: ok"
