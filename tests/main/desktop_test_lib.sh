# What the desktop-window tests share, sourced by each. The sourcing script
# defines `fail MESSAGE` (which prints its own logs and exits), sets `work`
# (its temporary folder) and, once started, `app_pid` and `wm_pid`.

# Exits 77 (skipped) when a tool is missing, or fails when the servers are
# required (CI); fails without a display.
desktop_require() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      [[ -n ${ORVALIS_REQUIRE_SERVERS:-} ]] && fail "missing tool: $tool"
      echo "$name: $tool not installed, skipping" >&2
      exit 77
    fi
  done
  [[ -n ${DISPLAY:-} ]] || fail "no DISPLAY (run through run_under_xvfb.sh)"
}

# Everything the program and WebKit write goes below $work.
desktop_isolate_home() {
  export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
  export XDG_DATA_HOME=$work/share ORVALIS_DATA_DIR=$work/data ORVALIS_PORT=0
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
}

# Polls `$@` every 0.1 s for at most $1 seconds; true once it succeeds.
poll() {
  local seconds=$1
  shift
  local tries=$((seconds * 10))
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Waits for the display, then starts openbox (maximizing needs a window
# manager) and waits until it has taken the display; sets wm_pid.
desktop_start_wm() {
  display_answers() { xdpyinfo >/dev/null 2>"$work/xdpyinfo.log"; }
  poll 30 display_answers || fail "display $DISPLAY does not answer: $(cat "$work/xdpyinfo.log")"
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
  poll 30 wm_ready || fail "openbox did not start: $(cat "$work/openbox.log")"
}

# Waits up to 90 s for the program ($app_pid) to show its window; sets
# window. xdotool gives up on an X error when a window vanishes during its
# search (GTK and WebKit make and drop helper windows while starting), so
# search again rather than once with --sync.
desktop_find_window() {
  window=""
  window_found() {
    kill -0 "$app_pid" 2>/dev/null || fail "orvalis ended before its window appeared"
    window=$(xdotool search --onlyvisible --name '^Orvalis$' 2>/dev/null | head -n 1 || true)
    [[ -n $window ]]
  }
  poll 90 window_found || fail "no window named Orvalis appeared${1:+ ($1)}"
}
