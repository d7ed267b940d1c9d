#!/usr/bin/env bash
# The installable package: `cmake --install` lays out bin/ and share/, and
# the installed orvalis-server runs as the installed package: resources
# from share/orvalis (the served sign-in page is the installed template),
# data in $XDG_DATA_HOME/Orvalis. With a desktop program in the build, its
# menu entry and icon are checked too.
#
# Usage: install_test.sh <build dir> [<window test command>...]
# The window test command is given when the build has the desktop program;
# it is run on the installed bin/orvalis.
set -euo pipefail

build=$1
shift
work=$(mktemp -d /tmp/orvalis-install-XXXXXX)
prefix=$work/prefijo
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  # WebKit's helper processes may still be finishing a cache write.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" 2>/dev/null; } || true
}
trap cleanup EXIT

fail() {
  echo "install_test: $*" >&2
  [[ -f $work/server.log ]] && { echo "--- server output ---" >&2; cat "$work/server.log" >&2; }
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install failed"

for f in bin/orvalis-server bin/orvalis-migrate share/orvalis/VERSION share/orvalis/templates/login.html \
  share/orvalis/static/vendor/bootstrap/css/bootstrap.min.css \
  share/orvalis/static/vendor/bootstrap/js/bootstrap.bundle.min.js; do
  [[ -e $prefix/$f ]] || fail "not installed: $f"
done
with_desktop=$(($# > 0))
if ((with_desktop)); then
  [[ -x $prefix/bin/orvalis ]] || fail "not installed: bin/orvalis"
  entry=$prefix/share/applications/orvalis.desktop
  [[ -f $entry ]] || fail "not installed: share/applications/orvalis.desktop"
  grep -qxF "Exec=\"$prefix/bin/orvalis\"" "$entry" || fail "the menu entry does not start $prefix/bin/orvalis"
  grep -qx "Icon=orvalis" "$entry" || fail "the menu entry names no icon"
  [[ -f $prefix/share/icons/hicolor/scalable/apps/orvalis.svg ]] || fail "icon not installed"
  if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$entry" || fail "the menu entry is not a valid desktop entry"
  fi
fi

# A mark in the installed template shows which copy is served.
mark="instalado-$$-$RANDOM"
echo "<!-- $mark -->" >>"$prefix/share/orvalis/templates/login.html"

# Run from an unrelated folder, with no data-directory override.
mkdir -p "$work/home" "$work/xdg" "$work/cwd"
(
  cd "$work/cwd"
  exec env -u ORVALIS_DATA_DIR HOME="$work/home" XDG_DATA_HOME="$work/xdg" \
    "$prefix/bin/orvalis-server" --port 0
) >"$work/server.log" 2>&1 &
server_pid=$!

url=""
for _ in $(seq 1 300); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/server.log" | head -n 1 || true)
  [[ -n $url ]] && break
  kill -0 "$server_pid" 2>/dev/null || fail "orvalis-server ended early"
  sleep 0.1
done
[[ -n $url ]] || fail "orvalis-server printed no address"

page=$(curl -fsSL --max-time 30 "$url") || fail "GET $url failed"
[[ $page == *'name="password"'* ]] || fail "the root path did not lead to the sign-in page"
[[ $page == *"$mark"* ]] || fail "the sign-in page was not the installed template"
curl -fsS --max-time 30 -o /dev/null "${url}static/vendor/bootstrap/css/bootstrap.min.css" ||
  fail "the installed Bootstrap is not served"

[[ -d $work/xdg/Orvalis ]] || fail "no data directory in \$XDG_DATA_HOME/Orvalis"
[[ -n $(ls -A "$work/xdg/Orvalis") ]] || fail "the data directory stayed empty"
[[ -z $(ls -A "$work/cwd") ]] || fail "data was written into the working folder"
[[ -z $(find "$prefix/share/orvalis" -newer "$work/install.log" -not -name login.html -print -quit) ]] ||
  fail "the program wrote into its resource folder"

kill "$server_pid"
wait "$server_pid" || true
server_pid=""

if ((with_desktop)); then
  status=0
  "$@" "$prefix/bin/orvalis" || status=$?
  if ((status == 77)); then
    echo "install_test: the installed window was not tried (no X display server)"
  elif ((status != 0)); then
    fail "the installed desktop program failed its window test"
  fi
fi
echo "install_test: ok"
