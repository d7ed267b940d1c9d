# A throwaway nginx for tests and benchmarks. Source this file, then call
#
#   nginx_start <work dir> <site file>
#
# which runs nginx in the foreground of a background job with its own
# prefix, pid file, logs and temporary folders under <work dir>/nginx,
# around <site file> (what Debian puts in sites-enabled: upstreams and
# server blocks inside the http block). It waits until nginx has written
# its pid file and answers; NGINX_PID is its master's pid. nginx_stop
# stops it (safe to call twice). The logs are <work dir>/nginx/error.log
# and access.log.
#
# nginx_free_port prints a free loopback port for the site's listen line.

NGINX_PID=""
NGINX_DIR=""

nginx_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

nginx_start() {
  local work=$1 site=$2
  NGINX_DIR="$work/nginx"
  mkdir -p "$NGINX_DIR"
  chmod 755 "$NGINX_DIR"
  cat >"$NGINX_DIR/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log warn;
worker_rlimit_nofile 16384;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $NGINX_DIR/access.log;
  client_body_temp_path $NGINX_DIR/client_body;
  proxy_temp_path $NGINX_DIR/proxy;
  fastcgi_temp_path $NGINX_DIR/fastcgi;
  uwsgi_temp_path $NGINX_DIR/uwsgi;
  scgi_temp_path $NGINX_DIR/scgi;
  include $site;
}
CONF
  nginx -t -q -c "$NGINX_DIR/nginx.conf" -p "$NGINX_DIR" || return 1
  nginx -c "$NGINX_DIR/nginx.conf" -p "$NGINX_DIR" >"$NGINX_DIR/out.log" 2>&1 &
  NGINX_PID=$!
  local _
  for _ in $(seq 100); do
    [[ -s "$NGINX_DIR/nginx.pid" ]] && return 0
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "nginx did not start:" >&2
  cat "$NGINX_DIR/error.log" "$NGINX_DIR/out.log" >&2 2>/dev/null
  return 1
}

nginx_stop() {
  if [[ -n "$NGINX_PID" ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  NGINX_PID=""
}
