#!/usr/bin/env bash
# Times palomir-convert against a plain `cp` of the same 2dseq, with the page cache warm, for a
# plain, a split and a transposed (2 packages) series at two series sizes, and reports the
# median times, the ratio to cp and the peak resident memory of palomir-convert.
#
# Usage: bench/run.sh [PATH-TO-palomir-convert]     (default build/src/cli/palomir-convert)
# Environment: SIZES_MB  series sizes in MiB (default "250 500")
#              RUNS      timed runs per command (default 7), after 2 warm-up runs
#              BENCH_DIR folder for the temporary series (default: $TMPDIR or /tmp)
#              NO_HYPERFINE=1 times with a plain loop even when hyperfine is installed
# Needs: bash, python3, GNU time (/usr/bin/time); hyperfine when present (more precise timing).
# Builds nothing itself.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
convert=$(realpath -m "${1:-build/src/cli/palomir-convert}")
sizes=${SIZES_MB:-"250 500"}
runs=${RUNS:-7}
[[ -x $convert ]] || { echo "no executable palomir-convert at $convert" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "GNU time (/usr/bin/time) is needed for the memory figures" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/palomir-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/out
mkdir -p "$out"

# 128 x 128 16-bit voxels: 32 KiB a slice; a plain volume of 25 slices is 800 KiB.
slice_bytes=$((128 * 128 * 2))

# Median wall time in seconds of a command, with the output folder emptied before every run.
median_time() {
  if [[ -z ${NO_HYPERFINE:-} ]] && command -v hyperfine >/dev/null; then
    hyperfine -N --style none --warmup 2 --runs "$runs" --prepare "find $out -mindepth 1 -delete" \
      --export-json "$work/hf.json" -- "$*" >/dev/null 2>"$work/hf.log" ||
      { cat "$work/hf.log" >&2; return 1; }
    python3 -c 'import json,sys; print("%.4f" % json.load(open(sys.argv[1]))["results"][0]["median"])' \
      "$work/hf.json"
  else
    local times=() i
    for ((i = 0; i < runs + 2; i++)); do
      rm -rf "${out:?}"/*
      local t0 t1
      t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
      ((i >= 2)) && times+=("$(python3 -c "print($t1 - $t0)")")
    done
    printf '%s\n' "${times[@]}" | python3 -c 'import sys,statistics; print("%.4f" % statistics.median(float(l) for l in sys.stdin))'
  fi
}

# Peak resident set size in KiB of one run.
peak_rss() {
  rm -rf "${out:?}"/*
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null
  cat "$work/rss"
}

echo "palomir-convert: $convert; $runs runs per command, page cache warm; ratio = median / cp median"
printf '%-10s %-11s %10s %10s %8s %12s\n' "size MiB" "series" "median s" "cp s" "ratio" "peak RSS KiB"
for size in $sizes; do
  volumes=$((size * 1048576 / (slice_bytes * 25)))
  tslices=$((size * 1048576 / slice_bytes))
  # The transposed series holds its size in slices, and a slice count is 16-bit.
  ((tslices <= 32767)) || { echo "SIZES_MB above 1023 is not supported" >&2; exit 2; }
  python3 "$here/make_series.py" "$work/plain" --volumes "$volumes" >/dev/null
  python3 "$here/make_series.py" "$work/transposed" --slices "$tslices" --packages 2 >/dev/null
  for series in plain transposed; do cat "$work/$series/pdata/1/2dseq" >/dev/null; done

  cp_plain=$(median_time cp "$work/plain/pdata/1/2dseq" "$out/copy.img")
  cp_trans=$(median_time cp "$work/transposed/pdata/1/2dseq" "$out/copy.img")
  for variant in plain split transposed; do
    case $variant in
      plain) args=(--no-scale "$work/plain" "$out/scan.img"); base=$cp_plain ;;
      split) args=(--split --no-scale "$work/plain" "$out/scan.img"); base=$cp_plain ;;
      transposed) args=(--no-scale "$work/transposed" "$out/scan.img"); base=$cp_trans ;;
    esac
    t=$(median_time "$convert" "${args[@]}")
    rss=$(peak_rss "$convert" "${args[@]}")
    ratio=$(python3 -c "print('%.3f' % ($t / $base))")
    printf '%-10s %-11s %10s %10s %8s %12s\n' "$size" "$variant" "$t" "$base" "$ratio" "$rss"
  done
  rm -rf "${work:?}/plain" "${work:?}/transposed"
done
