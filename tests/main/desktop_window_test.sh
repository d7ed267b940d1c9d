#!/usr/bin/env bash
# The desktop program end to end, on the X display it is given (run it
# through run_under_xvfb.sh): `orvalis` starts with a throwaway data
# directory and a free port, its window "Orvalis" appears maximized under a
# window manager, the sign-in page is drawn in it (the screenshot is not
# blank), and closing the window ends the process, server thread and all.
#
# With "port-taken", the port is held by another socket that never answers:
# the server cannot start, the warning line is printed once, and the window
# opens all the same (on the web view's error page) and closes as usual.
#
# Usage: desktop_window_test.sh <path of orvalis> [port-taken]
set -euo pipefail

orvalis=$1
mode=${2:-normal}
work=$(mktemp -d /tmp/orvalis-window-XXXXXX)
app_pid=""
wm_pid=""
holder_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n $holder_pid ]] && kill "$holder_pid" 2>/dev/null || true
  [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null || true
  # WebKit's helper processes may still be finishing a cache write.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" 2>/dev/null; } || true
}
trap cleanup EXIT

fail() {
  echo "desktop_window_test: $*" >&2
  if [[ -f $work/orvalis.log ]]; then
    echo "--- orvalis output ---" >&2
    cat "$work/orvalis.log" >&2
  fi
  exit 1
}

source "$(dirname "$0")/desktop_test_lib.sh"
desktop_require desktop_window_test openbox xdotool wmctrl xprop xdpyinfo import convert curl python3
desktop_isolate_home
desktop_start_wm

if [[ $mode == port-taken ]]; then
  # Bound without listening (and without SO_REUSEADDR): binding it again
  # fails, and connecting to it is refused.
  python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(3600)' >"$work/holder.port" &
  holder_pid=$!
  port_held() { [[ -s $work/holder.port ]]; }
  poll 30 port_held || fail "could not hold a port"
  ORVALIS_PORT=$(tr -d '[:space:]' <"$work/holder.port")
fi

"$orvalis" >"$work/orvalis.log" 2>&1 &
app_pid=$!

desktop_find_window

warnings=$(grep -c "^ADVERTENCIA: el servidor no respondió a tiempo, se abre la ventana igual\.$" \
  "$work/orvalis.log" || true)
if [[ $mode == port-taken ]]; then
  grep -q "^No se pudo abrir el puerto $ORVALIS_PORT" "$work/orvalis.log" ||
    fail "the launcher did not say that the port was taken"
  ((warnings == 1)) || fail "the warning line was printed $warnings times, not once"
else
  # The server answered before the window opened, so no warning was printed.
  ((warnings == 0)) || fail "the launcher did not see its server in time"
  # The window opened the root path, which leads to the sign-in page.
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/orvalis.log" | head -n 1 || true)
  [[ -n $url ]] || fail "the launcher printed no address"
  page=$(curl -fsSL --max-time 30 "$url") || fail "GET $url failed"
  [[ $page == *'name="password"'* ]] || fail "the root path did not lead to the sign-in page"
fi

# The window manager sets the state as it maps the window.
state=""
maximized() {
  state=$(xprop -id "$window" _NET_WM_STATE 2>/dev/null || true)
  [[ $state == *_NET_WM_STATE_MAXIMIZED_VERT* && $state == *_NET_WM_STATE_MAXIMIZED_HORZ* ]]
}
poll 30 maximized || fail "the window is not maximized: $state"

hints=$(xprop -id "$window" WM_NORMAL_HINTS)
[[ $hints == *"minimum size: 1024 by 768"* ]] || fail "the window's minimum size is not 1024 x 768: $hints"

# The sign-in page has been drawn once the window shows more than a blank
# background; WebKit paints asynchronously, so look until it has.
colours=0
drawn() {
  import -window "$window" "$work/screen.png" 2>/dev/null || return 1
  colours=$(convert "$work/screen.png" -format %k info: 2>/dev/null || echo 0)
  ((colours > 64))
}
poll 60 drawn || fail "the window stayed blank ($colours colours on screen)"
if [[ $mode == port-taken ]]; then
  load_failed() { grep -q "^No se pudo cargar" "$work/orvalis.log"; }
  poll 30 load_failed || fail "the refused page was not reported"
elif grep -q "^No se pudo cargar" "$work/orvalis.log"; then
  fail "the window could not load its page"
fi
[[ -n ${ORVALIS_SCREENSHOT_DIR:-} ]] && cp "$work/screen.png" "$ORVALIS_SCREENSHOT_DIR/orvalis_window.png"

# Closing the window (as its close button does, through the window manager)
# ends the process although the server thread still runs.
wmctrl -i -c "$window"
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
poll 15 ended || fail "the process did not end after its window was closed"
status=0
wait "$app_pid" || status=$?
app_pid=""
((status == 0)) || fail "the process ended with status $status"
echo "desktop_window_test: ok ($mode; $colours colours on screen)"
