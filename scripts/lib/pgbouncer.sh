# A throwaway pgbouncer in transaction mode in front of a PostgreSQL server,
# for tests and benchmarks. Source this file, then call
#
#   pgbouncer_start <work dir> <postgres host> <postgres port> <user> <password> [pool size]
#
# (the pool size, server connections per database and user, is 20 unless
# given) which exports PGBOUNCER_PORT (a free loopback port) and leaves the logs in
# <work dir>/pgbouncer; pgbouncer_dsn <user> <password> <database> prints a
# URI through it; pgbouncer_stop stops it (safe to call twice).
#
# The pooling is what packaging/hosted/pgbouncer.ini sets (transaction mode,
# every database of the server by its own name). pgbouncer refuses to run
# as root: as root it runs as the `postgres` user, so <work dir> and its
# parents must be readable by that user.

PGBOUNCER_DIR=""

_pgbouncer_as() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pgbouncer_start() {
  local work=$1 pg_host=$2 pg_port=$3 user=$4 password=$5 pool=${6:-20}
  PGBOUNCER_DIR="$work/pgbouncer"
  mkdir -p "$PGBOUNCER_DIR"
  chmod 755 "$PGBOUNCER_DIR"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  printf '"%s" "%s"\n' "$user" "$password" >"$PGBOUNCER_DIR/userlist.txt"
  cat >"$PGBOUNCER_DIR/pgbouncer.ini" <<INI
[databases]
* = host=$pg_host port=$pg_port

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = plain
auth_file = $PGBOUNCER_DIR/userlist.txt
pool_mode = transaction
max_client_conn = 1000
default_pool_size = $pool
max_db_connections = $((pool * 3))
server_reset_query =
ignore_startup_parameters = extra_float_digits
logfile = $PGBOUNCER_DIR/pgbouncer.log
pidfile = $PGBOUNCER_DIR/pgbouncer.pid
INI
  if [[ $(id -u) -eq 0 ]]; then chown -R postgres "$PGBOUNCER_DIR"; fi
  chmod 600 "$PGBOUNCER_DIR/userlist.txt"
  _pgbouncer_as pgbouncer -d -q "$PGBOUNCER_DIR/pgbouncer.ini" || {
    cat "$PGBOUNCER_DIR/pgbouncer.log" >&2 2>/dev/null; return 1; }
  local _
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      export PGBOUNCER_PORT=$port
      return 0
    fi
    sleep 0.05
  done
  echo "pgbouncer did not start:" >&2
  cat "$PGBOUNCER_DIR/pgbouncer.log" >&2 2>/dev/null
  return 1
}

pgbouncer_dsn() {
  echo "postgresql://$1:$2@127.0.0.1:$PGBOUNCER_PORT/$3"
}

pgbouncer_stop() {
  if [[ -n "$PGBOUNCER_DIR" && -f "$PGBOUNCER_DIR/pgbouncer.pid" ]]; then
    local pid
    pid=$(cat "$PGBOUNCER_DIR/pgbouncer.pid" 2>/dev/null || true)
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null || true
      local _
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    fi
  fi
  PGBOUNCER_DIR=""
}
