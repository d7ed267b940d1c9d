# Throwaway PostgreSQL 15 server for the tests. Source this file, then call
# pg_test_start (exports ORVALIS_TEST_PG_DSN and ORVALIS_TEST_PG_ADMIN_DSN)
# and pg_test_stop (safe to call twice; the test script calls it on exit).
#
# As root, initdb/pg_ctl run as the unprivileged `postgres` user; otherwise as
# the current user.

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_TEST_DIR=""

_pg_as() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

_pg_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

pg_test_start() {
  PG_TEST_DIR=$(mktemp -d /tmp/orvalis-pg.XXXXXX)
  chmod 755 "$PG_TEST_DIR"
  mkdir -p "$PG_TEST_DIR/data"
  if [[ $(id -u) -eq 0 ]]; then chown -R postgres:postgres "$PG_TEST_DIR"; fi
  chmod 700 "$PG_TEST_DIR/data"
  local port
  port=$(_pg_free_port)
  (cd /tmp && _pg_as "$PG_BIN/initdb" -D "$PG_TEST_DIR/data" -U postgres --auth=trust \
      --encoding=UTF8 --locale=C.UTF-8 --no-instructions >"$PG_TEST_DIR/initdb.log" 2>&1) || {
    cat "$PG_TEST_DIR/initdb.log"; return 1; }
  (cd /tmp && _pg_as "$PG_BIN/pg_ctl" -D "$PG_TEST_DIR/data" -l "$PG_TEST_DIR/server.log" -w -t 30 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$PG_TEST_DIR -c fsync=off -c max_connections=200" \
      start >/dev/null) || { cat "$PG_TEST_DIR/server.log"; return 1; }
  local psql=(psql -h 127.0.0.1 -p "$port" -U postgres -q -v ON_ERROR_STOP=1)
  "${psql[@]}" -c "CREATE ROLE orvalis LOGIN PASSWORD 'orvalis' CREATEDB" >/dev/null
  "${psql[@]}" -c "CREATE DATABASE orvalis_test OWNER orvalis" >/dev/null
  export ORVALIS_TEST_PG_DSN="postgresql://orvalis:orvalis@127.0.0.1:$port/orvalis_test"
  export ORVALIS_TEST_PG_ADMIN_DSN="postgresql://postgres@127.0.0.1:$port/postgres"
  export ORVALIS_TEST_PG_PORT="$port"
  echo "test PostgreSQL on 127.0.0.1:$port"
}

pg_test_stop() {
  if [[ -n "$PG_TEST_DIR" && -d "$PG_TEST_DIR/data" ]]; then
    (cd /tmp && _pg_as "$PG_BIN/pg_ctl" -D "$PG_TEST_DIR/data" -m fast -w stop >/dev/null 2>&1) || true
    rm -rf "$PG_TEST_DIR"
  fi
  PG_TEST_DIR=""
}
