#!/usr/bin/env bash
# Times palomir-convert against the copy of the same bytes timed in the same run, and reports
# the median times, the ratio and the peak resident memory of palomir-convert:
#   plain          one 4D series                                  against cp of its 2dseq
#   split          the same, one pair per volume of 25 slices     against cp of its 2dseq
#                  (hundreds of pairs: the split-into-many case)
#   transposed-2/4 transposed series of 2 and 4 slice packages    against cp of its 2dseq
#   cold-plain     the plain series with the page cache dropped before every run (also for cp);
#                  only where caches can be dropped (root and a writable drop_caches)
#   nii, nii.gz    the plain series written as .nii (against cp) and .nii.gz (against pigz -1 of
#                  the same 2dseq); only when palomir-convert writes a .nii output
#   batch          BATCH_SERIES tiny series converted with --batch  against cp -r of the study
#
# Usage: bench/run.sh [PATH-TO-palomir-convert]     (default build/src/cli/palomir-convert)
# Environment: SIZES_MB  series sizes in MiB (default "250 500")
#              RUNS      timed runs per command (default 7), after 2 warm-up runs
#              BENCH_DIR folder for the temporary series (default: $TMPDIR or /tmp)
#              NO_HYPERFINE=1 times with a plain loop even when hyperfine is installed
#              NO_COLD=1 skips the cold-cache runs (they drop the whole machine's page cache)
#              BATCH_SERIES tiny series in the batch case (default 400; 0 skips it)
# Needs: bash, python3, GNU time (/usr/bin/time); hyperfine when present (more precise timing);
# pigz for the .nii.gz reference. Builds nothing itself.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
convert=$(realpath -m "${1:-build/src/cli/palomir-convert}")
sizes=${SIZES_MB:-"250 500"}
runs=${RUNS:-7}
batch_series=${BATCH_SERIES:-400}
[[ -x $convert ]] || { echo "no executable palomir-convert at $convert" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "GNU time (/usr/bin/time) is needed for the memory figures" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/palomir-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/out
mkdir -p "$out"

# 128 x 128 16-bit voxels: 32 KiB a slice; a plain volume of 25 slices is 800 KiB.
slice_bytes=$((128 * 128 * 2))

# What runs before every timed run: the output folder emptied, and with cold=1 the page cache
# dropped.
cold=0
write_prepare() {
  {
    echo "find '$out' -mindepth 1 -delete"
    ((cold)) && echo "sync; echo 3 > /proc/sys/vm/drop_caches"
    true
  } >"$work/prepare.sh"
}
can_drop_caches() {
  [[ -z ${NO_COLD:-} && -w /proc/sys/vm/drop_caches ]] && (sync && echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null
}

# Median wall time in seconds of a command.
median_time() {
  write_prepare
  if [[ -z ${NO_HYPERFINE:-} ]] && command -v hyperfine >/dev/null; then
    hyperfine -N --style none --warmup 2 --runs "$runs" --prepare "bash $work/prepare.sh" \
      --export-json "$work/hf.json" -- "$*" >/dev/null 2>"$work/hf.log" ||
      { cat "$work/hf.log" >&2; return 1; }
    python3 -c 'import json,sys; print("%.4f" % json.load(open(sys.argv[1]))["results"][0]["median"])' \
      "$work/hf.json"
  else
    local times=() i
    for ((i = 0; i < runs + 2; i++)); do
      bash "$work/prepare.sh"
      local t0 t1
      t0=$(date +%s.%N); "$@" >/dev/null 2>>"$work/stderr.log"; t1=$(date +%s.%N)
      ((i >= 2)) && times+=("$(python3 -c "print($t1 - $t0)")")
    done
    printf '%s\n' "${times[@]}" | python3 -c 'import sys,statistics; print("%.4f" % statistics.median(float(l) for l in sys.stdin))'
  fi
}

# Peak resident set size in KiB of one run. The runs' notices (such as a series without
# visu_pars) go to a log, not into the table.
peak_rss() {
  find "$out" -mindepth 1 -delete
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>>"$work/stderr.log"
  cat "$work/rss"
}

row() {  # size, case, median, reference median, peak RSS
  printf '%-9s %-14s %9s %9s %7s %12s\n' "$1" "$2" "$3" "$4" "$(python3 -c "print('%.3f' % ($3 / $4))")" "$5"
}

# NIfTI cases only when palomir-convert takes a .nii output: probe it on a tiny series.
python3 "$here/make_series.py" "$work/probe" --x 4 --y 4 --slices 2 >/dev/null
nifti=0
"$convert" --no-scale "$work/probe" "$out/probe.nii" >/dev/null 2>&1 && [[ -f $out/probe.nii ]] && nifti=1
find "$out" -mindepth 1 -delete
can_drop_caches && cold_ok=1 || cold_ok=0

echo "palomir-convert: $convert; $runs runs per command; ratio = median / reference median"
((cold_ok)) || echo "note: the page cache cannot be dropped here; cold-cache cases skipped"
((nifti)) || echo "note: palomir-convert does not write .nii here; NIfTI cases skipped"
printf '%-9s %-14s %9s %9s %7s %12s\n' "size MiB" "case" "median s" "ref s" "ratio" "peak RSS KiB"
for size in $sizes; do
  volumes=$((size * 1048576 / (slice_bytes * 25)))
  tslices=$((size * 1048576 / slice_bytes))
  # The transposed series hold their size in slices, and a slice count is 16-bit.
  ((tslices <= 32767)) || { echo "SIZES_MB above 1023 is not supported" >&2; exit 2; }
  python3 "$here/make_series.py" "$work/plain" --volumes "$volumes" >/dev/null
  python3 "$here/make_series.py" "$work/transposed-2" --slices "$((tslices / 2))" --x 256 --packages 2 >/dev/null
  python3 "$here/make_series.py" "$work/transposed-4" --slices "$((tslices / 4))" --x 512 --packages 4 >/dev/null
  for series in plain transposed-2 transposed-4; do cat "$work/$series/pdata/1/2dseq" >/dev/null; done

  cold=0
  cp_plain=$(median_time cp "$work/plain/pdata/1/2dseq" "$out/copy.img")
  for variant in plain split transposed-2 transposed-4; do
    case $variant in
      plain) args=(--no-scale "$work/plain" "$out/scan.img"); src=plain ;;
      split) args=(--split --no-scale "$work/plain" "$out/scan.img"); src=plain ;;
      transposed-*) args=(--no-scale "$work/$variant" "$out/scan.img"); src=$variant ;;
    esac
    base=$cp_plain
    [[ $src == plain ]] || base=$(median_time cp "$work/$src/pdata/1/2dseq" "$out/copy.img")
    t=$(median_time "$convert" "${args[@]}")
    row "$size" "$variant" "$t" "$base" "$(peak_rss "$convert" "${args[@]}")"
  done
  if ((cold_ok)); then
    cold=1
    base=$(median_time cp "$work/plain/pdata/1/2dseq" "$out/copy.img")
    t=$(median_time "$convert" --no-scale "$work/plain" "$out/scan.img")
    cold=0
    row "$size" cold-plain "$t" "$base" "$(peak_rss "$convert" --no-scale "$work/plain" "$out/scan.img")"
  fi
  if ((nifti)); then
    t=$(median_time "$convert" --no-scale "$work/plain" "$out/scan.nii")
    row "$size" nii "$t" "$cp_plain" "$(peak_rss "$convert" --no-scale "$work/plain" "$out/scan.nii")"
    if command -v pigz >/dev/null; then
      base=$(median_time sh -c "pigz -1 -c '$work/plain/pdata/1/2dseq' > '$out/copy.gz'")
      t=$(median_time "$convert" --no-scale "$work/plain" "$out/scan.nii.gz")
      row "$size" nii.gz "$t" "$base" "$(peak_rss "$convert" --no-scale "$work/plain" "$out/scan.nii.gz")"
    fi
  fi
  rm -rf "${work:?}/plain" "${work:?}/transposed-2" "${work:?}/transposed-4"
done

# A study of many tiny series (4 x 4 voxels, 2 slices), converted with --batch.
if ((batch_series > 0)); then
  study=$work/study
  for ((n = 1; n <= batch_series; n++)); do
    python3 "$here/make_series.py" "$study/$n" --x 4 --y 4 --slices 2 >/dev/null
  done
  printf '##TITLE=Parameter List\n##END=\n' >"$study/subject"
  cold=0
  base=$(median_time cp -r "$study" "$out/copy")
  t=$(median_time "$convert" --batch --no-scale "$study/subject" "$out/scan.img")
  row "-" "batch-$batch_series" "$t" "$base" "$(peak_rss "$convert" --batch --no-scale "$study/subject" "$out/scan.img")"
fi
