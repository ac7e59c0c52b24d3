#!/usr/bin/env bash
# Builds both libFuzzer targets with clang and runs each for a bounded time on the starting
# corpus: first the in-memory parameter readers, then whole conversion runs.
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]
# SECONDS (default 30) is shared: a third for the readers, which run many times faster per
# input, two thirds for the runs. New inputs go to BUILD_DIR/fuzz-corpus-<target> (never into
# fuzz/corpus); a crash leaves its input in BUILD_DIR/fuzz-artifacts and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-30}
params_seconds=$(( seconds / 3 > 0 ? seconds / 3 : 1 ))
run_seconds=$(( seconds - params_seconds > 0 ? seconds - params_seconds : 1 ))

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPALOMIR_FUZZ=ON -DPALOMIR_BUILD_TESTS=OFF -DPALOMIR_BUILD_WINDOW=OFF -DPALOMIR_WERROR=ON
cmake --build "$build" -j2 --target palomir_fuzz_params palomir_fuzz_run

mkdir -p "$build/fuzz-artifacts"
for target in params run; do
  time_limit=$params_seconds
  [ "$target" = run ] && time_limit=$run_seconds
  mkdir -p "$build/fuzz-corpus-$target"
  echo "== palomir_fuzz_$target for ${time_limit} s"
  "$build/fuzz/palomir_fuzz_$target" -max_total_time="$time_limit" -timeout=10 \
    -rss_limit_mb=2048 -dict=fuzz/params.dict -artifact_prefix="$build/fuzz-artifacts/" \
    -print_final_stats=1 "$build/fuzz-corpus-$target" fuzz/corpus
done
