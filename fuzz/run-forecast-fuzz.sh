#!/usr/bin/env bash
# Builds the forecast-reply fuzz target with clang and runs it for a bounded time.
# Usage: fuzz/run-forecast-fuzz.sh [seconds, default 60]. Findings land in
# <build>/findings/ and the corpus in <build>/corpus-forecast/, where <build> is
# $KORVANE_FUZZ_BUILD or build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${KORVANE_FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DKORVANE_SHELL=OFF >/dev/null
cmake --build "$build" --target forecast_fuzz
mkdir -p "$build/corpus-forecast" "$build/findings"
export KORVANE_FUZZ_SEED_DIR="$build/corpus-forecast"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/fuzz/forecast_fuzz" "$build/corpus-forecast" \
  -dict=fuzz/forecast.dict -max_total_time="$seconds" -max_len=300000 \
  -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/findings/" -print_final_stats=1
