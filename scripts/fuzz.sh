#!/usr/bin/env bash
# Builds the libFuzzer target with clang and runs it for a bounded time on the starting corpus.
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]
# New inputs go to BUILD_DIR/fuzz-corpus (never into fuzz/corpus); a crash leaves its input in
# BUILD_DIR/fuzz-artifacts and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-30}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPALOMIR_FUZZ=ON -DPALOMIR_BUILD_TESTS=OFF -DPALOMIR_BUILD_WINDOW=OFF -DPALOMIR_WERROR=ON
cmake --build "$build" -j2 --target palomir_fuzz

mkdir -p "$build/fuzz-corpus" "$build/fuzz-artifacts"
"$build/fuzz/palomir_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/params.dict -artifact_prefix="$build/fuzz-artifacts/" -print_final_stats=1 \
  "$build/fuzz-corpus" fuzz/corpus
