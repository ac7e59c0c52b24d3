#!/usr/bin/env bash
# Builds the four libFuzzer targets with clang and runs each for a bounded time on its starting
# corpus: the in-memory parameter readers, the in-memory description (plans, sidecars, tables,
# the listing), the zip reader, then whole conversion runs.
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]
# SECONDS (default 40) is shared: a fifth for the readers, which run many times faster per
# input, a third for the description, a tenth for the zip reader, the rest for the runs. New inputs go to
# BUILD_DIR/fuzz-corpus-<target> (never into fuzz/corpus); a crash or a failed invariant leaves
# its input in BUILD_DIR/fuzz-artifacts and makes the script fail. The targets are built strict:
# the invariants of fuzz/fuzz_checks.h fail too, and so does any single allocation over 64 MiB
# (PALOMIR_FUZZ_STRICT=0 only reports the former).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-40}
strict=OFF
limits=()
if [ "${PALOMIR_FUZZ_STRICT:-1}" = 1 ]; then
  strict=ON
  # The run keeps to 16 MiB whatever the files claim: no one allocation comes near 64 MiB.
  limits=(-malloc_limit_mb=64)
fi
params_seconds=$(( seconds / 5 > 0 ? seconds / 5 : 1 ))
describe_seconds=$(( seconds / 3 > 0 ? seconds / 3 : 1 ))
zip_seconds=$(( seconds / 10 > 0 ? seconds / 10 : 1 ))
run_seconds=$(( seconds - params_seconds - describe_seconds - zip_seconds > 0 ? seconds - params_seconds - describe_seconds - zip_seconds : 1 ))

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPALOMIR_FUZZ=ON -DPALOMIR_FUZZ_STRICT=$strict -DPALOMIR_BUILD_TESTS=OFF \
  -DPALOMIR_BUILD_WINDOW=OFF -DPALOMIR_WERROR=ON
cmake --build "$build" -j2 --target palomir_fuzz_params palomir_fuzz_describe palomir_fuzz_zip \
  palomir_fuzz_run

mkdir -p "$build/fuzz-artifacts"
# Whole runs read every parameter file, visu_pars included: both dictionaries.
cat fuzz/params.dict fuzz/describe.dict > "$build/fuzz-run.dict"
for target in params describe zip run; do
  case $target in
    params) time_limit=$params_seconds dict=fuzz/params.dict seeds=fuzz/corpus ;;
    describe) time_limit=$describe_seconds dict=fuzz/describe.dict seeds=fuzz/corpus/describe ;;
    zip) time_limit=$zip_seconds dict=fuzz/zip.dict seeds=fuzz/corpus/zip ;;
    run) time_limit=$run_seconds dict=$build/fuzz-run.dict seeds=fuzz/corpus ;;
  esac
  mkdir -p "$build/fuzz-corpus-$target"
  echo "== palomir_fuzz_$target for ${time_limit} s"
  "$build/fuzz/palomir_fuzz_$target" -max_total_time="$time_limit" -timeout=10 \
    -rss_limit_mb=2048 -dict="$dict" -artifact_prefix="$build/fuzz-artifacts/" \
    -print_final_stats=1 "${limits[@]}" "$build/fuzz-corpus-$target" "$seeds"
done
