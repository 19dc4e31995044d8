#!/usr/bin/env bash
# Stops the headless program with SIGTERM during a stream of writes, many times over, and
# counts how each round ended: a stop must always exit 0 and never leave a panic record in
# "startup.log". The program, the writers and some busy loops all share one CPU (taskset),
# so that the stop lands at every point of a request's life.
#
#   bench/stop_stress.sh [path/to/korvane-panel]
#
# Environment: STRESS_ROUNDS (default 200), STRESS_CPU (default 0), STRESS_WRITERS (default
# 8 concurrent writers: new connections and kept-alive ones), STRESS_BUSY (default 2 busy
# loops on the same CPU), STRESS_PORT (default 38463), STRESS_KEEP (1 keeps the data folders
# of all rounds; those of failed rounds are always kept). Needs bash, curl and taskset (Debian packages
# curl and util-linux).
set -uo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
BIN="${1:-${KORVANE_BIN:-}}"
if [[ -z "$BIN" ]]; then
  BIN="$(ls -t "$HERE"/../build/*/desktop-app/korvane-panel 2>/dev/null | head -n1 || true)"
fi
[[ -x "$BIN" ]] || { echo "korvane-panel not found; pass its path" >&2; exit 2; }
for tool in curl taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

ROUNDS="${STRESS_ROUNDS:-200}"
CPU="${STRESS_CPU:-0}"
WRITERS="${STRESS_WRITERS:-8}"
BUSY="${STRESS_BUSY:-2}"
PORT="${STRESS_PORT:-38463}"
KEEP="${STRESS_KEEP:-0}"
WORK="$(mktemp -d)"
BUSY_PIDS=()
WRITER_PIDS=()
SERVER_PID=""
failed_rounds=()

cleanup() {
  for p in "${WRITER_PIDS[@]}" "${BUSY_PIDS[@]}" $SERVER_PID; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  if [[ "$KEEP" == 1 || ${#failed_rounds[@]} -gt 0 ]]; then
    echo "data folders kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for _ in $(seq 1 "$BUSY"); do
  taskset -c "$CPU" sh -c 'while :; do :; done' &
  BUSY_PIDS+=($!)
done

# One writer: to-do creations and settings writes, each on a new connection (bash's own
# /dev/tcp, so that no process start slows the stream), with every third writer sending
# several requests on one kept-alive connection instead.
writer() {
  local n="$1" i=0 body req
  while :; do
    i=$((i + 1))
    if ((i % 4 == 0)); then
      body='{"theme":"dark","locale":"system"}'
      req="PUT /api/app/settings HTTP/1.1"
    else
      body="{\"title\":\"w$n-$i\"}"
      req="POST /api/todos HTTP/1.1"
    fi
    { exec 3<>"/dev/tcp/127.0.0.1/$PORT"; } 2>/dev/null || { sleep 0.01; continue; }
    if ((n % 3 == 0)); then
      for _ in 1 2 3; do
        printf '%s\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
          "$req" "${#body}" "$body" >&3 2>/dev/null
      done
    else
      printf '%s\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
        "$req" "${#body}" "$body" >&3 2>/dev/null
    fi
    read -r -t 2 _ <&3 2>/dev/null
    exec 3<&- 3>&-
  done
}

exits_zero=0
exits_other=0
panics=0
hung=0
for round in $(seq 1 "$ROUNDS"); do
  data="$WORK/r$round"
  mkdir -p "$data"
  if curl -s -o /dev/null -m 1 "http://127.0.0.1:$PORT/" 2>/dev/null; then
    echo "port $PORT is taken by another program; set STRESS_PORT" >&2
    exit 2
  fi
  KORVANE_PORT="$PORT" KORVANE_DATA_DIR="$data" taskset -c "$CPU" "$BIN" --headless \
    >"$data/out.txt" 2>"$data/err.txt" &
  pid=$!
  SERVER_PID=$pid
  serving=0
  for _ in $(seq 1 400); do
    kill -0 "$pid" 2>/dev/null || break
    if curl -fsS -o /dev/null -m 1 "http://127.0.0.1:$PORT/api/health" 2>/dev/null; then serving=1; break; fi
    sleep 0.025
  done
  if ((serving == 0)); then
    echo "round $round: the program did not start" >&2
    cat "$data/err.txt" >&2
    exit 2
  fi
  WRITER_PIDS=()
  for w in $(seq 1 "$WRITERS"); do
    taskset -c "$CPU" bash -c "$(declare -f writer); PORT=$PORT; writer $w" &
    WRITER_PIDS+=($!)
  done
  # The stop lands somewhere in the stream: 50 to 550 ms after the writes began.
  sleep "0.$(printf '%03d' $((50 + RANDOM % 500)))"
  kill -TERM "$pid" 2>/dev/null
  code=""
  for _ in $(seq 1 600); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    hung=$((hung + 1))
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid"
  code=$?
  SERVER_PID=""
  for p in "${WRITER_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${WRITER_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  WRITER_PIDS=()
  panic=0
  if [[ -f "$data/startup.log" ]] && grep -q "stage=panic" "$data/startup.log"; then panic=1; fi
  if ((code == 0)); then exits_zero=$((exits_zero + 1)); else exits_other=$((exits_other + 1)); fi
  panics=$((panics + panic))
  if ((code != 0 || panic)); then
    failed_rounds+=("$round:exit=$code")
    echo "round $round: exit $code, panic record $panic" >&2
    sed -n '1,12p' "$data/err.txt" >&2
  elif [[ "$KEEP" != 1 ]]; then
    rm -rf "$data"
  fi
  # The port is bound afresh next round; let the writers' connections drain.
  sleep 0.05
done

echo "rounds: $ROUNDS  exit 0: $exits_zero  other exits: $exits_other  panic records: $panics  hung (killed after 30 s): $hung"
[[ ${#failed_rounds[@]} -eq 0 ]] || echo "failed rounds: ${failed_rounds[*]}"
((exits_other == 0 && panics == 0 && hung == 0))
