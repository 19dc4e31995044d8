#!/usr/bin/env bash
# The program's figures beside nginx, in one run: wrk against GET /api/health and GET
# /api/state of the headless program and against nginx serving saved copies of the same
# bodies; /api/health latency while 1000 /ws/ui clients receive changes; the to-do PATCH
# round trip and the fan-out with 1 and 1000 clients; the start-up time and memory; 256
# connections at once on /api/state; the resident memory before and 10 s after a burst of
# 5 x 1000 /ws/ui clients, of 200 local writes of 2 MiB at once, and of 240 connections
# from this machine's network address sending 2 MiB to GET /api/health (each on a fresh
# program).
#
#   bench/http_bench.sh [path/to/korvane-panel] [path/to/ws_fanout_bench]
#
# Needs wrk, nginx and curl (Debian packages of the same names), and ws_fanout_bench (built
# with -DKORVANE_BENCH=ON next to the program). Environment: BENCH_PORT (default 38420;
# nginx uses the next port, start-up runs the two after it), BENCH_SECONDS (default 10),
# BENCH_THREADS (default 4), BENCH_REPEAT (default 2: each figure is the better of the
# runs), BENCH_CLIENTS (default 1000), BENCH_CHANGE_MS (default 20: the pace of the changes
# during the latency run).
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
BIN="${1:-${KORVANE_BIN:-}}"
if [[ -z "$BIN" ]]; then
  BIN="$(ls -t "$HERE"/../build/*/desktop-app/korvane-panel 2>/dev/null | head -n1 || true)"
fi
[[ -x "$BIN" ]] || { echo "korvane-panel not found; pass its path" >&2; exit 2; }
WS="${2:-$(dirname "$BIN")/../bench/ws_fanout_bench}"
[[ -x "$WS" ]] || { echo "ws_fanout_bench not found; pass its path" >&2; exit 2; }
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

PORT="${BENCH_PORT:-38420}"
NGINX_PORT=$((PORT + 1))
START_PORT=$((PORT + 2))
NGINX_START_PORT=$((PORT + 3))
SECS="${BENCH_SECONDS:-10}"
THREADS="${BENCH_THREADS:-4}"
REPEAT="${BENCH_REPEAT:-2}"
CLIENTS="${BENCH_CLIENTS:-1000}"
CHANGE_MS="${BENCH_CHANGE_MS:-20}"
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
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2
  return 1
}

nginx_conf() {  # port, folder of the conf
  cat <<CONF
worker_processes auto;
pid $2/nginx.pid;
error_log $2/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $2/body;
  proxy_temp_path $2/proxy;
  fastcgi_temp_path $2/fastcgi;
  uwsgi_temp_path $2/uwsgi;
  scgi_temp_path $2/scgi;
  server {
    listen 127.0.0.1:$1;
    root $WORK/www;
    location /api/ { default_type application/json; }
  }
}
CONF
}

# ---- start-up: a fresh data folder, the time until the first 200, the memory after it ----
mkdir -p "$WORK/start-data" "$WORK/nginx-start" "$WORK/www/api"
echo '{}' >"$WORK/www/api/health"
nginx_conf "$NGINX_START_PORT" "$WORK/nginx-start" >"$WORK/nginx-start/nginx.conf"
chmod -R a+rX "$WORK"  # nginx's workers run as another user
best_start() {  # prints "start_ms rss_kib anon_kib", the fastest of the runs
  local best="" line
  for _ in $(seq 1 "$REPEAT"); do
    line=$("$@" | awk '/^RESULT/ {split($2,a,"="); split($3,b,"="); split($4,c,"="); print a[2], b[2], c[2]}')
    [[ -z "$line" ]] && continue
    if [[ -z "$best" ]] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN {exit !(a < b)}'; then best="$line"; fi
  done
  echo "$best"
}
read -r K_START K_RSS K_ANON < <(KORVANE_PORT="$START_PORT" KORVANE_DATA_DIR="$WORK/start-data" \
  best_start "$WS" start "$START_PORT" "$BIN" --headless)
read -r N_START _ _ < <(best_start "$WS" start "$NGINX_START_PORT" nginx -p "$WORK/nginx-start" \
  -c "$WORK/nginx-start/nginx.conf" -g 'daemon off;')

# ---- the program and nginx with its bodies ----
mkdir -p "$WORK/data" "$WORK/nginx"
KORVANE_PORT="$PORT" KORVANE_DATA_DIR="$WORK/data" "$BIN" --headless 2>"$WORK/server.log" &
SERVER_PID=$!
wait_for "http://127.0.0.1:$PORT/api/health"
curl -fsS "http://127.0.0.1:$PORT/api/state" -o "$WORK/www/api/state"
curl -fsS "http://127.0.0.1:$PORT/api/health" -o "$WORK/www/api/health"
chmod -R a+rX "$WORK"
nginx_conf "$NGINX_PORT" "$WORK/nginx" >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
wait_for "http://127.0.0.1:$NGINX_PORT/api/state"

# wrk's "Requests/sec", the better of the runs.
rate() {  # threads conns url
  local best=0 r
  for _ in $(seq 1 "$REPEAT"); do
    r=$(wrk -t"$1" -c"$2" -d"${SECS}s" "$3" | awk '/Requests\/sec/ {print $2}')
    best=$(awk -v a="$r" -v b="$best" 'BEGIN {print (a > b) ? a : b}')
  done
  echo "$best"
}
# wrk's latency in ms: "p99 max" of the run with the lower p99.
to_ms() { awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.3f", v}'; }
latency() {  # threads conns url
  local best="" out p99 max
  for _ in $(seq 1 "$REPEAT"); do
    out=$(wrk -t"$1" -c"$2" -d"${SECS}s" --latency "$3")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out" | to_ms)
    max=$(awk '/Latency/ && !done {print $4; done=1}' <<<"$out" | to_ms)
    if [[ -z "$best" ]] || awk -v a="$p99" -v b="${best%% *}" 'BEGIN {exit !(a < b)}'; then best="$p99 $max"; fi
  done
  echo "$best"
}
fanout() {  # clients: "patch_ms first_ms last_ms", the run with the lower last_ms
  local best="" line
  for _ in $(seq 1 "$REPEAT"); do
    line=$("$WS" fanout "$PORT" "$1" 30 "$SERVER_PID" |
      awk '/^RESULT/ {split($2,a,"="); split($3,b,"="); split($4,c,"="); print a[2], b[2], c[2]}')
    [[ -z "$line" ]] && continue
    if [[ -z "$best" ]] || awk -v a="${line##* }" -v b="${best##* }" 'BEGIN {exit !(a < b)}'; then best="$line"; fi
  done
  echo "$best"
}

echo "state body: $(wc -c <"$WORK/www/api/state") bytes; wrk -t$THREADS -c$CONNS -d${SECS}s; better of $REPEAT runs"
HEALTH=$(rate "$THREADS" "$CONNS" "http://127.0.0.1:$PORT/api/health")
N_HEALTH=$(rate "$THREADS" "$CONNS" "http://127.0.0.1:$NGINX_PORT/api/health")
STATE=$(rate "$THREADS" "$CONNS" "http://127.0.0.1:$PORT/api/state")
N_STATE=$(rate "$THREADS" "$CONNS" "http://127.0.0.1:$NGINX_PORT/api/state")
read -r S256_P99 S256_MAX < <(latency "$THREADS" 256 "http://127.0.0.1:$PORT/api/state")
read -r N256_P99 N256_MAX < <(latency "$THREADS" 256 "http://127.0.0.1:$NGINX_PORT/api/state")

read -r QUIET_P99 _ < <(latency 2 2 "http://127.0.0.1:$PORT/api/health")
"$WS" load "$PORT" "$CLIENTS" $(( (SECS + 2) * REPEAT + 2 )) "$CHANGE_MS" >"$WORK/load.log" 2>&1 &
LOAD_PID=$!
for _ in $(seq 1 300); do grep -q READY "$WORK/load.log" 2>/dev/null && break; sleep 0.1; done
read -r BUSY_P99 BUSY_MAX < <(latency 2 2 "http://127.0.0.1:$PORT/api/health")
wait "$LOAD_PID" || true

read -r P1 _ _ < <(fanout 1)
read -r PN FIRSTN LASTN < <(fanout "$CLIENTS")

# ---- memory after bursts: a fresh program each, "before_mb peak_mb after_mb" ----
burst() {  # kind args...
  local data="$WORK/burst-$1" pid line
  mkdir -p "$data"
  KORVANE_PORT="$START_PORT" KORVANE_DATA_DIR="$data" "$BIN" --headless 2>"$data/log" &
  pid=$!
  wait_for "http://127.0.0.1:$START_PORT/api/health"
  line=$("$WS" burst "$START_PORT" "$pid" "$@" |
    awk '/^RESULT/ {split($2,a,"="); split($3,b,"="); split($4,c,"="); printf "%.1f %.1f %.1f", a[2]/1024, b[2]/1024, c[2]/1024}')
  kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  echo "$line"
}
read -r BW_BEFORE BW_PEAK BW_AFTER < <(burst ws 5 "$CLIENTS")
read -r BB_BEFORE BB_PEAK BB_AFTER < <(burst body 200)
LAN_ADDR="$(hostname -I 2>/dev/null | awk '{print $1}')"
BL_BEFORE=""
[[ -n "$LAN_ADDR" ]] && read -r BL_BEFORE BL_PEAK BL_AFTER < <(burst lan-body "$LAN_ADDR" 240)
burst_text() { awk -v b="$1" -v p="$2" -v a="$3" 'BEGIN {printf "%.1f MB before, %.1f MB at the height, %.1f MB 10 s after (%+.1f MB)", b, p, a, a - b}'; }

row() { printf '%-58s %s\n' "$1" "$2"; }
echo
row "figure" "measured"
row "GET /api/health vs nginx" "$(awk -v a="$HEALTH" -v b="$N_HEALTH" 'BEGIN {printf "%.0f / %.0f req/s = %.2fx", a, b, a / b}')"
row "GET /api/state vs nginx (same body)" "$(awk -v a="$STATE" -v b="$N_STATE" 'BEGIN {printf "%.0f / %.0f req/s = %.2fx", a, b, a / b}')"
row "/api/health p99 while $CLIENTS /ws/ui clients get changes" "$BUSY_P99 ms (max $BUSY_MAX ms; $QUIET_P99 ms without changes)"
row "to-do PATCH round trip with 1 / $CLIENTS /ws/ui clients" "$P1 / $PN ms ($(awk -v a="$P1" -v b="$PN" 'BEGIN {printf "%.2fx", b / a}'))"
row "change -> last of $CLIENTS /ws/ui clients has it" "$LASTN ms (first $FIRSTN ms)"
row "headless start -> first 200 on /api/health" "$K_START ms (nginx $N_START ms)"
row "headless resident memory after start" "$(awk -v r="$K_RSS" -v a="$K_ANON" 'BEGIN {printf "%.1f MB (%.1f MB anonymous)", r / 1024, a / 1024}')"
row "256 connections at once on /api/state: p99 / max" "$S256_P99 / $S256_MAX ms (nginx $N256_P99 / $N256_MAX ms)"
row "5 x $CLIENTS /ws/ui clients: resident memory" "$(burst_text "$BW_BEFORE" "$BW_PEAK" "$BW_AFTER")"
row "200 local writes of 2 MiB at once: resident memory" "$(burst_text "$BB_BEFORE" "$BB_PEAK" "$BB_AFTER")"
if [[ -n "$BL_BEFORE" ]]; then
  row "240 LAN connections, 2 MiB to GET /api/health: memory" "$(burst_text "$BL_BEFORE" "$BL_PEAK" "$BL_AFTER")"
fi
