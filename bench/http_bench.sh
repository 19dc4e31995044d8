#!/usr/bin/env bash
# Throughput of the local server: wrk (64 connections) against GET /api/health and
# GET /api/state of the headless program, and against nginx serving a saved copy of the
# same /api/state body on another loopback port, in one run.
#
#   bench/http_bench.sh [path/to/korvane-panel]
#
# Needs wrk, nginx and curl (Debian packages of the same names). Environment:
# BENCH_PORT (default 38420; nginx uses the next port), BENCH_SECONDS (default 10),
# BENCH_THREADS (default 4).
set -euo pipefail

BIN="${1:-${KORVANE_BIN:-}}"
if [[ -z "$BIN" ]]; then
  BIN="$(ls -t "$(dirname "$0")"/../build/*/desktop-app/korvane-panel 2>/dev/null | head -n1 || true)"
fi
[[ -x "$BIN" ]] || { echo "korvane-panel not found; pass its path" >&2; exit 2; }
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

PORT="${BENCH_PORT:-38420}"
NGINX_PORT=$((PORT + 1))
SECS="${BENCH_SECONDS:-10}"
THREADS="${BENCH_THREADS:-4}"
CONNS=64
WORK="$(mktemp -d)"
SERVER_PID=""
NGINX_PID=""

cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

mkdir -p "$WORK/data" "$WORK/nginx/logs" "$WORK/www/api"
KORVANE_PORT="$PORT" KORVANE_DATA_DIR="$WORK/data" "$BIN" --headless 2>"$WORK/server.log" &
SERVER_PID=$!
wait_for "http://127.0.0.1:$PORT/api/health"

curl -fsS "http://127.0.0.1:$PORT/api/state" -o "$WORK/www/api/state"
chmod -R a+rX "$WORK"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location = /api/state { default_type application/json; }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
wait_for "http://127.0.0.1:$NGINX_PORT/api/state"

rate() {
  wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

echo "state body: $(wc -c <"$WORK/www/api/state") bytes; wrk -t$THREADS -c$CONNS -d${SECS}s"
HEALTH=$(rate "http://127.0.0.1:$PORT/api/health")
STATE=$(rate "http://127.0.0.1:$PORT/api/state")
NGINX=$(rate "http://127.0.0.1:$NGINX_PORT/api/state")
printf 'korvane GET /api/health : %12s req/s\n' "$HEALTH"
printf 'korvane GET /api/state  : %12s req/s\n' "$STATE"
printf 'nginx   GET /api/state  : %12s req/s\n' "$NGINX"
awk -v h="$HEALTH" -v s="$STATE" -v n="$NGINX" 'BEGIN {
  printf "ratio health/nginx     : %12.3f\n", h / n
  printf "ratio state/nginx      : %12.3f\n", s / n
}'
