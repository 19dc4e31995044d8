#!/usr/bin/env bash
# Builds one fuzz target with clang and runs it for a bounded time.
# Usage: fuzz/run-target-fuzz.sh <target> [seconds, default 60], for example
# fuzz/run-target-fuzz.sh news_feed_fuzz 120. Findings land in <build>/findings/ and the
# corpus in <build>/corpus-<target>/, where <build> is $KORVANE_FUZZ_BUILD or build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: fuzz/run-target-fuzz.sh <target> [seconds]}
seconds=${2:-60}
build=${KORVANE_FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DKORVANE_SHELL=OFF >/dev/null
cmake --build "$build" --target "$target"
mkdir -p "$build/corpus-$target" "$build/findings"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/fuzz/$target" "$build/corpus-$target" \
  -max_total_time="$seconds" -max_len=65536 \
  -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/findings/" -print_final_stats=1
