#!/usr/bin/env bash
# Builds an updater fuzz target (bspatch_fuzz or ota_manifest_fuzz) with clang and runs it
# for a bounded time from its seeds in fuzz/corpus/<name>/.
# Usage: fuzz/run-ota-fuzz.sh [seconds, default 60] [bspatch|ota_manifest, default both].
# Findings land in <build>/findings/, where <build> is $KORVANE_FUZZ_BUILD or build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
names=${2:-"bspatch ota_manifest"}
build=${KORVANE_FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DKORVANE_SHELL=OFF >/dev/null
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for name in $names; do
  cmake --build "$build" --target "${name}_fuzz"
  mkdir -p "$build/corpus-$name" "$build/findings"
  "$build/fuzz/${name}_fuzz" "$build/corpus-$name" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -max_len=70000 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$name-" -print_final_stats=1
done
