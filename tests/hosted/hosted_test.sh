#!/usr/bin/env bash
# The hosted set-up end to end, with the files of packaging/hosted: nginx
# (the shipped site, on loopback ports with a throwaway certificate) in
# front of two orvalis-server processes that share one data folder and one
# PostgreSQL database through pgbouncer in transaction mode.
#   - a doctor and a receptionist sign in and work through the proxy, and
#     their requests land on both servers;
#   - two automatic sweeps started at once: one sweeps, the other skips;
#   - the sign-in limit holds across both servers;
#   - one server killed while requests run: no GET fails (nginx retries it
#     on the other) and at most the one POST in flight does;
#   - `systemd-analyze verify` accepts the unit.
#
#   hosted_test.sh <source dir> <build dir>
#
# Needs the test PostgreSQL of scripts/test (ORVALIS_TEST_PG_ADMIN_DSN,
# ORVALIS_TEST_PG_PORT), nginx and pgbouncer; without them it skips (exit
# 77), unless ORVALIS_REQUIRE_SERVERS is set.
set -euo pipefail
SRC=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
source "$SRC/tests/hosted/requirements.sh"
require_servers nginx pgbouncer

source "$SRC/scripts/lib/pgbouncer.sh"
source "$SRC/scripts/lib/nginx.sh"

WORK=$(mktemp -d /tmp/orvalis-hosted.XXXXXX)
chmod 755 "$WORK"
DB="orvalis_hosted_$$"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  nginx_stop
  pgbouncer_stop
  psql -q "$ORVALIS_TEST_PG_ADMIN_DSN" -c "DROP DATABASE IF EXISTS $DB WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
on_failure() {
  echo "---- logs ----" >&2
  tail -n 30 "$WORK"/*.log "$WORK"/nginx/error.log >&2 2>/dev/null || true
}
trap on_failure ERR

psql -q -v ON_ERROR_STOP=1 "$ORVALIS_TEST_PG_ADMIN_DSN" -c "CREATE DATABASE $DB OWNER orvalis" >/dev/null
pgbouncer_start "$WORK" 127.0.0.1 "$ORVALIS_TEST_PG_PORT" orvalis orvalis
POOLED_DSN=$(pgbouncer_dsn orvalis orvalis "$DB")

# Waits until `log` shows an http://127.0.0.1:<port> address; prints it.
address_from() {
  local log=$1 pid=$2 url=""
  for _ in $(seq 200); do
    url=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*' "$log" || true)
    [[ -n "$url" ]] && { echo "$url"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "did not start: $(cat "$log")"
}

MEDICO_PASSWORD="m$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
SECRETARIA_PASSWORD="s$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
mkdir -p "$WORK/central" "$WORK/data"
ORVALIS_DEMO_MEDICO_PASSWORD="$MEDICO_PASSWORD" ORVALIS_DEMO_SECRETARIA_PASSWORD="$SECRETARIA_PASSWORD" \
  "$BUILD/tools/central_dev/orvalis-central-dev" --host 127.0.0.1 --port 0 --data "$WORK/central" \
  --bcrypt-cost 4 --pg-dsn "$POOLED_DSN" >"$WORK/central.log" 2>&1 &
PIDS+=($!)
CENTRAL_URL=$(address_from "$WORK/central.log" $!)

# A pg_dump that takes its time, so that the two sweeps overlap.
cat >"$WORK/slow_pg_dump" <<'SH'
#!/bin/sh
sleep 2
exec pg_dump "$@"
SH
chmod 755 "$WORK/slow_pg_dump"

# What /etc/orvalis/orvalis.env holds, for this test.
SECRET_KEY=$(head -c 32 /dev/urandom | base64 | tr -d '=\n')
FERNET_KEY=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '\n')
start_server() {  # index
  (cd "$WORK" && exec env -i PATH=/usr/bin:/bin HOME="$WORK" ORVALIS_DATA_DIR="$WORK/data" \
    SECRET_KEY="$SECRET_KEY" FERNET_KEY="$FERNET_KEY" DATABASE_BACKEND=postgresql \
    POSTGRES_DSN="$POOLED_DSN" CENTRAL_SERVER_URL="$CENTRAL_URL" SESSION_COOKIE_SECURE=true \
    BACKUP_PG_HOST=127.0.0.1 BACKUP_PG_PORT="$ORVALIS_TEST_PG_PORT" \
    PG_DUMP_PATH="$WORK/slow_pg_dump" \
    "$BUILD/src/main/orvalis-server" --host 127.0.0.1 --port "${PORTS[$1]}") \
    >>"$WORK/server$1.log" 2>&1 &
  SERVER_PID[$1]=$!
  PIDS+=($!)
  address_from "$WORK/server$1.log" $! >/dev/null
}
PORTS=("$(nginx_free_port)" "$(nginx_free_port)")
declare -a SERVER_PID
start_server 0
start_server 1

# The static folder as installed: the sources' files and what the build adds.
mkdir -p "$WORK/static"
cp -r "$SRC/src/static/." "$WORK/static/"
cp -r "$BUILD/static/." "$WORK/static/"

# The shipped site, moved to loopback ports with a throwaway certificate;
# the answering server is named in a header so the test sees the balance.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$WORK/tls.key" -out "$WORK/tls.crt" >/dev/null 2>&1
HTTPS_PORT=$(nginx_free_port)
HTTP_PORT=$(nginx_free_port)
sed -e "s|^  server 127.0.0.1:5001 |  server 127.0.0.1:${PORTS[0]} |" \
  -e "s|^  server 127.0.0.1:5002 |  server 127.0.0.1:${PORTS[1]} |" \
  -e "s|listen 443 ssl http2;|listen 127.0.0.1:$HTTPS_PORT ssl http2;|" \
  -e "s|listen 80;|listen 127.0.0.1:$HTTP_PORT;|" -e '/listen \[::\]/d' \
  -e "s|/etc/letsencrypt/live/orvalis.example.org/fullchain.pem|$WORK/tls.crt|" \
  -e "s|/etc/letsencrypt/live/orvalis.example.org/privkey.pem|$WORK/tls.key|" \
  -e "s|/usr/local/share/orvalis/static/|$WORK/static/|" \
  -e 's|^    proxy_pass http://orvalis_app;|&\n    add_header X-Orvalis-Upstream $upstream_addr always;|' \
  "$SRC/packaging/hosted/orvalis-nginx.conf" >"$WORK/site.conf"
grep -q "${PORTS[1]}" "$WORK/site.conf" || fail "the site's upstream lines changed; update this test"
grep -q "X-Orvalis-Upstream" "$WORK/site.conf" || fail "the site's proxy_pass line changed"
nginx_start "$WORK" "$WORK/site.conf"
BASE="https://127.0.0.1:$HTTPS_PORT"
for _ in $(seq 100); do curl -ks -o /dev/null "$BASE/iniciosesion" && break; sleep 0.05; done

# curl through the proxy as a browser of that origin would send it.
# Prints "<status> <upstream>"; the answer goes to $WORK/$TAG.body and
# $WORK/$TAG.headers (TAG: "main", or one of its own per concurrent loop).
TAG=main
req() {  # jar method path [curl args...]
  local jar=$1 method=$2 path=$3
  shift 3
  local status
  status=$(curl -ks -o "$WORK/$TAG.body" -D "$WORK/$TAG.headers" -b "$jar" -c "$jar" \
    -X "$method" -H "Origin: $BASE" -w '%{http_code}' "$@" "$BASE$path") || status=000
  local upstream
  upstream=$(tr -d '\r' <"$WORK/$TAG.headers" |
    awk -F': ' 'tolower($1)=="x-orvalis-upstream"{print $2}' | tail -n1)
  echo "$status ${upstream:--}"
}
SEEN="$WORK/seen"
: >"$SEEN"
expect() {  # wanted-status-regex label -- then req arguments
  local want=$1 label=$2
  shift 2
  local out
  out=$(req "$@")
  [[ ${out%% *} =~ ^($want)$ ]] || fail "$label: got ${out%% *} (wanted $want): $(head -c 300 "$WORK/main.body")"
  echo "${out#* }" >>"$SEEN"
}

# ---- Signing in and working through the proxy ------------------------------
MED="$WORK/medico.jar"
SEC="$WORK/secretaria.jar"
expect 200 "sign-in page" "$MED" GET /iniciosesion
expect 302 "doctor signs in" "$MED" POST /iniciosesion \
  --data-urlencode "username=medico@demo.orvalis.test" --data-urlencode "password=$MEDICO_PASSWORD"
grep -qi '^set-cookie:.*; *secure' "$WORK/main.headers" || fail "the session cookie is not Secure behind TLS"
grep -qi "^location: $BASE/\|^location: /" "$WORK/main.headers" ||
  fail "sign-in redirect not to this origin: $(grep -i '^location' "$WORK/main.headers")"
expect 302 "receptionist signs in" "$SEC" POST /iniciosesion \
  --data-urlencode "username=secretaria@demo.orvalis.test" --data-urlencode "password=$SECRETARIA_PASSWORD"

TODAY=$(date +%F)
for i in $(seq 1 6); do
  expect 200 "dashboard $i" "$MED" GET /dashboard
  expect '302|303' "new patient $i" "$MED" POST /pacientes/nuevo --data-urlencode "nombre=Paciente Hosted $i"
  expect 200 "patient page $i" "$MED" GET "/paciente/Paciente%20Hosted%20$i"
  grep -q "Paciente Hosted $i" "$WORK/main.body" || fail "patient $i not on its page"
  expect 200 "desk $i" "$SEC" GET /turnero
  expect 200 "desk day $i" "$SEC" GET "/api/turnero/dia?fecha=$TODAY"
done
# Every patient the doctor made on either server is in the one database.
expect 200 "patient list" "$MED" GET /pacientes
for i in $(seq 1 6); do grep -q "Paciente Hosted $i" "$WORK/main.body" || fail "patient $i missing from the list"; done
for p in "${PORTS[@]}"; do
  grep -q "127.0.0.1:$p" "$SEEN" || fail "no request reached the server on port $p: $(sort "$SEEN" | uniq -c)"
done

# Static files come from nginx with the long cache under the versioned path.
STATIC_PATH=$(grep -o '/static/v/[0-9a-f]*/[^"]*\.css' "$WORK/main.body" | head -n1)
[[ -n "$STATIC_PATH" ]] || fail "no versioned style sheet on the page"
out=$(req "$MED" GET "$STATIC_PATH")
[[ $out == "200 -" ]] || fail "static file: $out (wanted 200 from nginx itself)"
grep -qi '^cache-control: public, max-age=31536000, immutable' "$WORK/main.headers" ||
  fail "static file without the year's cache"

# ---- Two sweeps at once: one sweeps, the other skips ----------------------
kill -USR1 "${SERVER_PID[0]}" "${SERVER_PID[1]}"
for _ in $(seq 300); do
  done_lines=$(cat "$WORK/server0.log" "$WORK/server1.log" | grep -c '^\[backup automático\]' || true)
  ((done_lines >= 2)) && break
  sleep 0.1
done
sweeps=$(cat "$WORK/server0.log" "$WORK/server1.log" | grep '^\[backup automático\]')
[[ $(grep -c 'base(s) respaldada(s)' <<<"$sweeps") == 1 ]] || fail "wanted one sweep: $sweeps"
[[ $(grep -c 'otro servidor está haciendo el backup; este lo omite' <<<"$sweeps") == 1 ]] ||
  fail "wanted one skip: $sweeps"
grep -q 'avisos' <<<"$sweeps" && fail "the sweep warned: $sweeps"
ls "$WORK/data/backups" | grep -q '^postgres_backup_.*\.sql$' || fail "no dump in the backup folder"
# The dumps went to PostgreSQL itself: the pooled connections still work.
expect 200 "dashboard after the sweep" "$MED" GET /dashboard

# ---- The sign-in limit across both servers --------------------------------
# Its windows are calendar minutes: start in a fresh one if this one ends soon.
(($(date +%-S) > 45)) && sleep $((61 - $(date +%-S)))
BAD="$WORK/bad.jar"
: >"$WORK/limits"
for i in $(seq 1 14); do
  req "$BAD" POST /iniciosesion --data-urlencode "username=nadie@demo.orvalis.test" \
    --data-urlencode "password=incorrecta" >>"$WORK/limits"
done
passed=$(awk '$1 != 429' "$WORK/limits" | wc -l)
refused=$(awk '$1 == 429' "$WORK/limits" | wc -l)
((passed <= 10 && refused >= 4)) || fail "sign-in limit not shared: $(sort "$WORK/limits" | uniq -c)"
[[ $(awk '$1 != 429 {print $2}' "$WORK/limits" | sort -u | wc -l) == 2 ]] ||
  fail "the counted sign-ins did not reach both servers: $(sort "$WORK/limits" | uniq -c)"

# ---- One server killed mid-run --------------------------------------------
: >"$WORK/gets"
: >"$WORK/posts"
(TAG=gets; for i in $(seq 1 150); do req "$MED" GET /dashboard; done >"$WORK/gets") &
GETS=$!
# Form posts that the desk refuses (no patient): answered, nothing written.
(TAG=posts; for i in $(seq 1 30); do
  req "$SEC" POST /turnero/nuevo --data-urlencode "fecha=$TODAY" --data-urlencode "hora=10:00"
done >"$WORK/posts") &
POSTS=$!
for _ in $(seq 200); do
  (($(wc -l <"$WORK/gets") >= 40)) && break
  sleep 0.02
done
kill -9 "${SERVER_PID[0]}"
wait "${SERVER_PID[0]}" 2>/dev/null || true
wait "$GETS" "$POSTS"
bad_gets=$(awk '$1 != 200' "$WORK/gets" | wc -l)
((bad_gets == 0)) || fail "GETs failed after the kill: $(awk '$1 != 200' "$WORK/gets" | sort | uniq -c)"
bad_posts=$(awk '$1 !~ /^[234]/' "$WORK/posts" | wc -l)
((bad_posts <= 1)) || fail "more than the POST in flight failed: $(sort "$WORK/posts" | uniq -c)"
# And work goes on on the server that is left.
expect '302|303' "new patient after the kill" "$MED" POST /pacientes/nuevo --data-urlencode "nombre=Paciente Tras Caida"
expect 200 "its page" "$MED" GET "/paciente/Paciente%20Tras%20Caida"

# ---- The unit --------------------------------------------------------------
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$WORK/unit"
  sed "s|/usr/local/bin/orvalis-server|$BUILD/src/main/orvalis-server|" \
    "$SRC/packaging/hosted/orvalis-server@.service" >"$WORK/unit/orvalis-server@.service"
  verify=$(cd "$WORK/unit" && systemd-analyze verify ./orvalis-server@5001.service 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [[ -z "$verify" ]] || fail "systemd-analyze verify complains: $verify"
fi
echo "hosted: ok"
