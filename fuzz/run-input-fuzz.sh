#!/usr/bin/env bash
# Builds the JSON text and request target fuzz targets with clang and runs each for a
# bounded time. Usage: fuzz/run-input-fuzz.sh [seconds per target, default 60]. Findings
# land in <build>/findings/ and the corpora in <build>/corpus-<target>/, where <build> is
# $KORVANE_FUZZ_BUILD or build/fuzz; each corpus starts from fuzz/seeds/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${KORVANE_FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DKORVANE_SHELL=OFF >/dev/null
cmake --build "$build" --target json_text_fuzz request_target_fuzz
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/findings"
for target in json_text request_target; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  cp -n fuzz/seeds/$target/* "$corpus/" 2>/dev/null || true
  "$build/fuzz/${target}_fuzz" "$corpus" -max_total_time="$seconds" -max_len=8192 \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/findings/" -print_final_stats=1
done
