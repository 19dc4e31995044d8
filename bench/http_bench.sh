#!/usr/bin/env bash
# The program's figures beside nginx, in one run: wrk against GET /api/health and GET
# /api/state of the headless program and against nginx serving saved copies of the same
# bodies (with 64 and 256 connections, and /api/state again with ten placed custom screens
# of mixed source types), with the CPU time of each per request; /api/health latency while
# 1000 /ws/ui clients receive changes; the to-do PATCH round trip and the fan-out with 1 and
# 1000 clients; the start-up time and memory on a fresh data folder; 256 connections at once
# on /api/state; the resident memory before and 10 s after a burst of 5 x 1000 /ws/ui
# clients, of 200 local writes of 2 MiB at once, and of 240 connections from this machine's
# network address sending 2 MiB to GET /api/health (each on a fresh program).
#
#   bench/http_bench.sh [path/to/korvane-panel] [path/to/ws_fanout_bench]
#
# Needs wrk, nginx and curl (Debian packages of the same names), and ws_fanout_bench (built
# with -DKORVANE_BENCH=ON next to the program). Environment: BENCH_PORT (default 38420;
# nginx uses the next port, start-up runs the two after it, the one after those is left
# closed for the feeds' services), BENCH_SECONDS (default 10), BENCH_THREADS (default 4),
# BENCH_ROUNDS (default 3: each wrk figure is the median of the rounds, the program and nginx
# taking turns within a round), BENCH_REPEAT (default 2: the latency, fan-out and start
# figures are the better of the runs), BENCH_CLIENTS (default 1000), BENCH_CHANGE_MS
# (default 20: the pace of the changes during the latency run), BENCH_ONLY (`wrk`: only the
# four wrk rows of /api/health and /api/state beside nginx, at -t$BENCH_THREADS -c64 and -t8
# -c256; unset: everything).
#
# The program's outbound services (forecast, places, quotes, news, update manifest) point
# at a closed loopback port, so no figure waits on the network; the placed screens' http
# source reads a small file from the nginx of the run.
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
ROUNDS="${BENCH_ROUNDS:-3}"
REPEAT="${BENCH_REPEAT:-2}"
CLIENTS="${BENCH_CLIENTS:-1000}"
CHANGE_MS="${BENCH_CHANGE_MS:-20}"
ONLY="${BENCH_ONLY:-}"
CONNS=64
CLOSED_PORT=$((PORT + 4))
TICK="$(getconf CLK_TCK)"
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

# The outbound services, all at a closed loopback port.
export KORVANE_WEATHER_URL="http://127.0.0.1:$CLOSED_PORT" KORVANE_GEOCODING_URL="http://127.0.0.1:$CLOSED_PORT" \
  KORVANE_QUOTES_URL="http://127.0.0.1:$CLOSED_PORT" KORVANE_V2EX_URL="http://127.0.0.1:$CLOSED_PORT" \
  KORVANE_HN_URL="http://127.0.0.1:$CLOSED_PORT" KORVANE_AIHOT_URL="http://127.0.0.1:$CLOSED_PORT" \
  KORVANE_OTA_URL="http://127.0.0.1:$CLOSED_PORT/manifest.json"
LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- start-up: a fresh data folder each run, the time until the first 200, the memory after it ----
mkdir -p "$WORK/nginx-start" "$WORK/www/api"
echo '{}' >"$WORK/www/api/health"
if [[ "$ONLY" != wrk ]]; then
nginx_conf "$NGINX_START_PORT" "$WORK/nginx-start" >"$WORK/nginx-start/nginx.conf"
chmod -R a+rX "$WORK"  # nginx's workers run as another user
best_start() {  # prints "start_ms rss_kib anon_kib", the fastest of the runs
  local best="" line
  for _ in $(seq 1 "$REPEAT"); do
    line=$(KORVANE_DATA_DIR="$(mktemp -d "$WORK/start-data.XXXXXX")" "$@" |
      awk '/^RESULT/ {split($2,a,"="); split($3,b,"="); split($4,c,"="); print a[2], b[2], c[2]}')
    [[ -z "$line" ]] && continue
    if [[ -z "$best" ]] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN {exit !(a < b)}'; then best="$line"; fi
  done
  echo "$best"
}
read -r K_START K_RSS K_ANON < <(KORVANE_PORT="$START_PORT" best_start "$WS" start "$START_PORT" "$BIN" --headless)
read -r N_START _ _ < <(best_start "$WS" start "$NGINX_START_PORT" nginx -p "$WORK/nginx-start" \
  -c "$WORK/nginx-start/nginx.conf" -g 'daemon off;')
fi

# ---- the program and nginx with its bodies ----
mkdir -p "$WORK/data" "$WORK/nginx"
echo '{"v":1,"items":["a","b","c"]}' >"$WORK/www/api/feed.json"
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

# User and system CPU ticks of these processes (and of their threads).
ticks() { for p in "$@"; do sed 's/^.*) //' "/proc/$p/stat"; done | awk '{u += $12; s += $13} END {print u, s}'; }
nginx_pids() { echo "$NGINX_PID" $(ps -o pid= --ppid "$NGINX_PID"); }
# One wrk run: "req_per_s user_us_per_req sys_us_per_req" of the processes given.
wrk_cpu() {  # threads conns url pid...
  local t="$1" c="$2" url="$3" out u0 s0 u1 s1
  shift 3
  read -r u0 s0 < <(ticks "$@")
  out=$(wrk -t"$t" -c"$c" -d"${SECS}s" "$url")
  read -r u1 s1 < <(ticks "$@")
  awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v hz="$TICK" '
    /requests in/ {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%.0f %.2f %.2f\n", r, u * 1e6 / hz / n, s * 1e6 / hz / n}' <<<"$out"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# The program and nginx in turns (which one goes first alternates), ROUNDS times; sets
# P_RATE P_USER P_SYS N_RATE N_USER RATIO, the medians (RATIO: of the rounds' ratios).
pair() {  # threads conns program_path nginx_path
  local pr=() pu=() ps=() nr=() nu=() ra=() r line_p line_n
  for r in $(seq 1 "$ROUNDS"); do
    if ((r % 2)); then
      line_p=$(wrk_cpu "$1" "$2" "http://127.0.0.1:$PORT$3" "$SERVER_PID")
      line_n=$(wrk_cpu "$1" "$2" "http://127.0.0.1:$NGINX_PORT$4" $(nginx_pids))
    else
      line_n=$(wrk_cpu "$1" "$2" "http://127.0.0.1:$NGINX_PORT$4" $(nginx_pids))
      line_p=$(wrk_cpu "$1" "$2" "http://127.0.0.1:$PORT$3" "$SERVER_PID")
    fi
    read -r a b c <<<"$line_p"; pr+=("$a"); pu+=("$b"); ps+=("$c")
    read -r a b _ <<<"$line_n"; nr+=("$a"); nu+=("$b")
    ra+=("$(awk -v x="${line_p%% *}" -v y="${line_n%% *}" 'BEGIN {printf "%.3f", x / y}')")
  done
  P_RATE=$(printf '%s\n' "${pr[@]}" | median); P_USER=$(printf '%s\n' "${pu[@]}" | median)
  P_SYS=$(printf '%s\n' "${ps[@]}" | median); N_RATE=$(printf '%s\n' "${nr[@]}" | median)
  N_USER=$(printf '%s\n' "${nu[@]}" | median); RATIO=$(printf '%s\n' "${ra[@]}" | median)
  RATIOS="${ra[*]}"
}
pair_row() {  # the figures of the last pair() as one table cell
  printf '%.0f / %.0f req/s = %.2fx (rounds %s); CPU/req %.1f+%.1f us (nginx user %.1f us)' \
    "$P_RATE" "$N_RATE" "$RATIO" "$RATIOS" "$P_USER" "$P_SYS" "$N_USER"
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

echo "state body: $(wc -c <"$WORK/www/api/state") bytes; wrk -d${SECS}s, median of $ROUNDS interleaved rounds"
pair "$THREADS" "$CONNS" /api/health /api/health
ROW_HEALTH=$(pair_row)
pair "$THREADS" "$CONNS" /api/state /api/state
ROW_STATE=$(pair_row)
STATE_USER=$P_USER STATE_SYS=$P_SYS
pair 8 256 /api/health /api/health
ROW_HEALTH256=$(pair_row)
pair 8 256 /api/state /api/state
ROW_STATE256=$(pair_row)
row() { printf '%-62s %s\n' "$1" "$2"; }
if [[ "$ONLY" == wrk ]]; then
  echo
  echo "load average $LOAD_BEFORE before, $(cut -d' ' -f1-3 /proc/loadavg) after; CPU/req: the program's user+system time per request"
  row "figure" "measured"
  row "GET /api/health vs nginx, -t$THREADS -c$CONNS" "$ROW_HEALTH"
  row "GET /api/state vs nginx (same body), -t$THREADS -c$CONNS" "$ROW_STATE"
  row "GET /api/health vs nginx, -t8 -c256" "$ROW_HEALTH256"
  row "GET /api/state vs nginx (same body), -t8 -c256" "$ROW_STATE256"
  exit 0
fi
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

# ---- ten placed custom screens of mixed source types ----
# Nine built-in packages (agents, weather, stocks, pomodoro, countdown, clock + retro clock,
# news, world time, clock) and one of the user's with the four types they lack (system,
# to-dos, codex, http).
curl -fsS -o /dev/null -X POST --data-binary @- "http://127.0.0.1:$PORT/api/custom-screens" <<PKG
{"format": "korvane.screen/1", "id": "bench-mixed", "name": "Bench", "author": "bench", "version": "1.0.0",
 "size": {"widthM": 0.5, "heightM": 0.3},
 "sources": {"sys": {"type": "system"}, "list": {"type": "todos"}, "runs": {"type": "codex"},
             "feed": {"type": "http", "url": "http://127.0.0.1:$NGINX_PORT/api/feed.json", "intervalSecs": 60}},
 "root": {"type": "column", "gap": 4, "children": [
   {"type": "text", "text": "{{sys.cpuPercent}} {{feed.v}} {{runs.summary.running}}", "size": 12, "tone": "g100"},
   {"type": "list", "items": "{{list}}", "itemText": "{{item.title}}"}]}}
PKG
PLACED=(agent-limits weather stocks pomodoro countdown retro-clock news-ticker world-time xmas-tree-voxel bench-mixed)
EXTRA=""
for i in "${!PLACED[@]}"; do
  if ((i < 5)); then yaw=$((-55 + 7 * i)); else yaw=$((27 + 7 * (i - 5))); fi
  EXTRA+="${EXTRA:+,}{\"id\":\"bench-$i\",\"kind\":\"custom\",\"customId\":\"${PLACED[$i]}\",\"yawDeg\":$yaw,"
  EXTRA+="\"pitchDeg\":24,\"distanceM\":2,\"widthM\":0.2,\"heightM\":0.1}"
done
SCREENS=$(curl -fsS "http://127.0.0.1:$PORT/api/screens")
SCREENS="${SCREENS%]}"
[[ "$SCREENS" == "[" ]] && SCREENS="[$EXTRA]" || SCREENS="$SCREENS,$EXTRA]"
curl -fsS -o /dev/null -X PUT -H 'content-type: application/json' --data-binary "$SCREENS" \
  "http://127.0.0.1:$PORT/api/screens"
# The http source's first value and the feeds' first (failed) attempts.
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$PORT/api/state" | grep -q '"feed":{"v":1' && break
  sleep 0.1
done
sleep 1
curl -fsS "http://127.0.0.1:$PORT/api/state" -o "$WORK/www/api/state10"
chmod a+r "$WORK/www/api/state10"
PLACED_COUNT=$(grep -o '"template":' "$WORK/www/api/state10" | wc -l)
pair "$THREADS" "$CONNS" /api/state /api/state10
ROW_STATE10=$(pair_row)
STATE10_USER=$P_USER STATE10_SYS=$P_SYS
pair 8 256 /api/state /api/state10
ROW_STATE10_256=$(pair_row)
LOAD_AFTER="$(cut -d' ' -f1-3 /proc/loadavg)"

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

echo
echo "load average $LOAD_BEFORE before, $LOAD_AFTER after; CPU/req: the program's user+system time per request"
row "figure" "measured"
row "GET /api/health vs nginx, -t$THREADS -c$CONNS" "$ROW_HEALTH"
row "GET /api/state vs nginx (same body), -t$THREADS -c$CONNS" "$ROW_STATE"
row "GET /api/health vs nginx, -t8 -c256" "$ROW_HEALTH256"
row "GET /api/state vs nginx (same body), -t8 -c256" "$ROW_STATE256"
row "GET /api/state, $PLACED_COUNT custom screens ($(wc -c <"$WORK/www/api/state10") B), -t$THREADS -c$CONNS" "$ROW_STATE10"
row "GET /api/state, $PLACED_COUNT custom screens, -t8 -c256" "$ROW_STATE10_256"
row "CPU/req with $PLACED_COUNT custom screens / with none, -t$THREADS -c$CONNS" \
  "$(awk -v a="$STATE10_USER" -v b="$STATE10_SYS" -v c="$STATE_USER" -v d="$STATE_SYS" \
    'BEGIN {printf "%.1f / %.1f us = %.2fx", a + b, c + d, (a + b) / (c + d)}')"
row "/api/health p99 while $CLIENTS /ws/ui clients get changes" "$BUSY_P99 ms (max $BUSY_MAX ms; $QUIET_P99 ms without changes)"
row "to-do PATCH round trip with 1 / $CLIENTS /ws/ui clients" "$P1 / $PN ms ($(awk -v a="$P1" -v b="$PN" 'BEGIN {printf "%.2fx", b / a}'))"
row "change -> last of $CLIENTS /ws/ui clients has it" "$LASTN ms (first $FIRSTN ms)"
row "headless start on a fresh data folder -> first 200 on /api/health" "$K_START ms (nginx $N_START ms)"
row "headless resident memory after start" "$(awk -v r="$K_RSS" -v a="$K_ANON" 'BEGIN {printf "%.1f MB (%.1f MB anonymous)", r / 1024, a / 1024}')"
row "256 connections at once on /api/state: p99 / max" "$S256_P99 / $S256_MAX ms (nginx $N256_P99 / $N256_MAX ms)"
row "5 x $CLIENTS /ws/ui clients: resident memory" "$(burst_text "$BW_BEFORE" "$BW_PEAK" "$BW_AFTER")"
row "200 local writes of 2 MiB at once: resident memory" "$(burst_text "$BB_BEFORE" "$BB_PEAK" "$BB_AFTER")"
if [[ -n "$BL_BEFORE" ]]; then
  row "240 LAN connections, 2 MiB to GET /api/health: memory" "$(burst_text "$BL_BEFORE" "$BL_PEAK" "$BL_AFTER")"
fi
