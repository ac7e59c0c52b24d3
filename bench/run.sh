#!/usr/bin/env bash
# Times palomir-convert against the copy of the same bytes, the two run in turn (bench/pair_time.py),
# and reports the median times, the median of the pairs' ratios with its quartiles, and the peak
# resident memory of palomir-convert:
#   plain          one 4D series                                  against cp of its 2dseq
#   split          the same, one pair per volume of 25 slices     against cp of its 2dseq
#                  (hundreds of pairs: the split-into-many case)
#   transposed-2/4 transposed series of 2 and 4 slice packages    against cp of its 2dseq
#   cold-plain     the plain series with the page cache dropped before every run (also for cp);
#                  only where caches can be dropped (root and a writable drop_caches)
#   nii, nii.gz    the plain series written as .nii (against cp) and .nii.gz (against pigz -1 of
#                  the same 2dseq); only when palomir-convert writes a .nii output
#   nii.gz-mri     the same for voxels like a scanner's (an object in noise) instead of random
#                  bytes (needs a python3 with numpy: the one on PATH, else /usr/bin/python3)
#   batch          BATCH_SERIES small series (64 x 64 x 4, 32 KiB) converted with --batch
#                                                                 against cp -r of the study
#   batch-nii(.gz) the same small series, each with a visu_pars, to .nii and .nii.gz
#                                                                 against cp -r of the study
#   nii-large      LARGE_MB series with a visu_pars to .nii      against cp of its 2dseq
#   nii-1mb        a 1 MiB series with a visu_pars to .nii        against cp of its 2dseq
#                  (eleven times the pairs of the other cases: a run takes a few ms)
#   batch-1mb-gz   60 such series to .nii.gz with --batch        against pigz -1 of each 2dseq
#                  in turn (one pigz, and its threads, a file); only with pigz
#   split-nii.gz   3648 one-voxel volumes to .nii.gz with --split against cp -r of its own
#                  outputs (7296 files: the same number of files made)
#   bids, bids-1   --bids of the real study BIDS_STUDY (a folder of scans) into a new dataset,
#                  on BIDS_CORES cores, against pigz -1 of each 2dseq the run placed in turn
#                  (bids) and against one pigz -1 stream of them all (bids-1); only with
#                  BIDS_STUDY
#
# A case that cannot run here fails the benchmark (exit 2) with the reason; the cases it leaves
# out on purpose (cold cache where caches cannot be dropped, bids without BIDS_STUDY) are named
# in a note before the table.
#
# For the figures of a 2-core machine, run it pinned: taskset -c 0,1 bash bench/run.sh
#
# Usage: bench/run.sh [PATH-TO-palomir-convert]     (default build/src/cli/palomir-convert)
# Environment: SIZES_MB  series sizes in MiB (default "250 500")
#              RUNS      timed pairs of runs per case (default 7), after 2 warm-up pairs
#              BENCH_DIR folder for the temporary series (default: $TMPDIR or /tmp)
#              NO_COLD=1 skips the cold-cache runs (they drop the whole machine's page cache)
#              BATCH_SERIES tiny series in the batch cases (default 400; 0 skips them)
#              LARGE_MB  sizes of the large .nii cases in MiB (default "1000 2000"; "" skips them)
#              BIDS_STUDY a scanner study folder for the bids cases (default: none, skipped)
#              BIDS_CORES cores of the bids cases, the first of those the benchmark may use
#                         (default 5)
# Needs: bash, python3 (one with numpy too), GNU time (/usr/bin/time), pigz. Builds nothing
# itself.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
convert=$(realpath -m "${1:-build/src/cli/palomir-convert}")
sizes=${SIZES_MB:-"250 500"}
runs=${RUNS:-7}
batch_series=${BATCH_SERIES:-400}
large_sizes=${LARGE_MB-"1000 2000"}
[[ -x $convert ]] || { echo "no executable palomir-convert at $convert" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "GNU time (/usr/bin/time) is needed for the memory figures" >&2; exit 2; }
command -v pigz >/dev/null || { echo "pigz is needed for the .nii.gz references" >&2; exit 2; }
# The python that makes the scanner-like voxels: the first with numpy.
numpy_python=
for p in python3 /usr/bin/python3; do
  if "$p" -c 'import numpy' 2>/dev/null; then numpy_python=$p; break; fi
done
[[ -n $numpy_python ]] || { echo "no python3 with numpy (tried python3, /usr/bin/python3): the" \
  "scanner-like .nii.gz case cannot run" >&2; exit 2; }
bids_study=${BIDS_STUDY:-}
bids_cores=${BIDS_CORES:-5}
[[ -z $bids_study || -d $bids_study ]] || { echo "BIDS_STUDY $bids_study is not a folder" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/palomir-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/out
mkdir -p "$out"

# 128 x 128 16-bit voxels: 32 KiB a slice; a plain volume of 25 slices is 800 KiB.
slice_bytes=$((128 * 128 * 2))

# What runs before every timed run: the output folder emptied, with cold=1 the page cache
# dropped, and with settle=1 the dirty pages written out, so that a run of gigabytes does not
# pay for the writeback of the one before.
cold=0
settle=0
write_prepare() {
  {
    echo "find '$out' -mindepth 1 -delete"
    ((cold)) && echo "sync; echo 3 > /proc/sys/vm/drop_caches"
    ((settle)) && echo "sync"
    true
  } >"$work/prepare.sh"
}
can_drop_caches() {
  [[ -z ${NO_COLD:-} && -w /proc/sys/vm/drop_caches ]] && (sync && echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null
}

# "median-A median-B ratio q1 q3" of command A against command B: the arguments are A's, then
# :::, then B's.
paired_times() {
  write_prepare
  python3 "$here/pair_time.py" "$runs" 2 "$work/prepare.sh" "$work/stderr.log" -- "$@"
}
# The same with eleven times the pairs, for a case of a few milliseconds, whose single runs
# the machine's noise moves by a fifth.
many_paired_times() {
  local runs=$((runs * 11))
  paired_times "$@"
}

# Peak resident set size in KiB of one run. The runs' notices (such as a series without
# visu_pars) go to a log, not into the table.
peak_rss() {
  find "$out" -mindepth 1 -delete
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>>"$work/stderr.log"
  cat "$work/rss"
}

row() {  # size, case, "median-A median-B ratio q1 q3", peak RSS
  local f
  read -ra f <<<"$3"
  printf '%-9s %-14s %9s %9s %7s %13s %12s\n' "$1" "$2" "${f[0]}" "${f[1]}" "${f[2]}" \
    "${f[3]}-${f[4]}" "$4"
}

# NIfTI cases only when palomir-convert takes a .nii output: probe it on a tiny series.
python3 "$here/make_series.py" "$work/probe" --x 4 --y 4 --slices 2 >/dev/null
nifti=0
"$convert" --no-scale "$work/probe" "$out/probe.nii" >/dev/null 2>&1 && [[ -f $out/probe.nii ]] && nifti=1
find "$out" -mindepth 1 -delete
can_drop_caches && cold_ok=1 || cold_ok=0

echo "palomir-convert: $convert; $runs pairs of runs per case, in turn with the reference;"
echo "ratio = median of the pairs' ratios, q1-q3 its quartiles"
((cold_ok)) || echo "note: the page cache cannot be dropped here; cold-cache cases skipped"
((nifti)) || { echo "palomir-convert does not write .nii here: the NIfTI cases cannot run" >&2; exit 2; }
[[ -n $bids_study ]] || echo "note: no BIDS_STUDY given; bids cases skipped"
printf '%-9s %-14s %9s %9s %7s %13s %12s\n' "size MiB" "case" "median s" "ref s" "ratio" "q1-q3" \
  "peak RSS KiB"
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
  for variant in plain split transposed-2 transposed-4; do
    case $variant in
      plain) args=(--no-scale "$work/plain" "$out/scan.img"); src=plain ;;
      split) args=(--split --no-scale "$work/plain" "$out/scan.img"); src=plain ;;
      transposed-*) args=(--no-scale "$work/$variant" "$out/scan.img"); src=$variant ;;
    esac
    t=$(paired_times "$convert" "${args[@]}" ::: cp "$work/$src/pdata/1/2dseq" "$out/copy.img")
    row "$size" "$variant" "$t" "$(peak_rss "$convert" "${args[@]}")"
  done
  if ((cold_ok)); then
    cold=1
    t=$(paired_times "$convert" --no-scale "$work/plain" "$out/scan.img" ::: \
      cp "$work/plain/pdata/1/2dseq" "$out/copy.img")
    cold=0
    row "$size" cold-plain "$t" "$(peak_rss "$convert" --no-scale "$work/plain" "$out/scan.img")"
  fi
  if ((nifti)); then
    t=$(paired_times "$convert" --no-scale "$work/plain" "$out/scan.nii" ::: \
      cp "$work/plain/pdata/1/2dseq" "$out/copy.img")
    row "$size" nii "$t" "$(peak_rss "$convert" --no-scale "$work/plain" "$out/scan.nii")"
    "$numpy_python" "$here/make_series.py" "$work/mri" --volumes "$volumes" --content mri >/dev/null
    for series in plain mri; do
      t=$(paired_times "$convert" --no-scale "$work/$series" "$out/scan.nii.gz" ::: \
        sh -c "pigz -1 -c '$work/$series/pdata/1/2dseq' > '$out/copy.gz'")
      name=nii.gz
      [[ $series == plain ]] || name=nii.gz-$series
      row "$size" "$name" "$t" "$(peak_rss "$convert" --no-scale "$work/$series" "$out/scan.nii.gz")"
    done
  fi
  rm -rf "${work:?}/plain" "${work:?}/mri" "${work:?}/transposed-2" "${work:?}/transposed-4"
done

# A study of many small series (64 x 64 voxels, 4 slices: 32 KiB), converted with --batch.
if ((batch_series > 0)); then
  study=$work/study
  for ((n = 1; n <= batch_series; n++)); do
    python3 "$here/make_series.py" "$study/$n" --x 64 --y 64 --slices 4 >/dev/null
  done
  printf '##TITLE=Parameter List\n##END=\n' >"$study/subject"
  cold=0
  t=$(paired_times "$convert" --batch --no-scale "$study/subject" "$out/scan.img" ::: \
    cp -r "$study" "$out/copy")
  row "-" "batch-$batch_series" "$t" "$(peak_rss "$convert" --batch --no-scale "$study/subject" "$out/scan.img")"
fi

if ((batch_series > 0 && nifti)); then
  described=$work/described
  for ((n = 1; n <= batch_series; n++)); do
    python3 "$here/make_series.py" "$described/$n" --x 64 --y 64 --slices 4 --visu >/dev/null
  done
  printf '##TITLE=Parameter List\n##END=\n' >"$described/subject"
  for ext in nii nii.gz; do
    t=$(paired_times "$convert" --batch "$described/subject" "$out/scan.$ext" ::: \
      cp -r "$described" "$out/copy")
    row "-" "batch-$ext" "$t" "$(peak_rss "$convert" --batch "$described/subject" "$out/scan.$ext")"
  done
  rm -rf "${described:?}"
fi

if ((nifti)); then
  for size in $large_sizes; do
    volumes=$((size * 1048576 / (slice_bytes * 25)))
    python3 "$here/make_series.py" "$work/large" --volumes "$volumes" --visu >/dev/null
    cat "$work/large/pdata/1/2dseq" >/dev/null
    settle=1
    t=$(paired_times "$convert" "$work/large" "$out/scan.nii" ::: \
      cp "$work/large/pdata/1/2dseq" "$out/copy.img")
    settle=0
    row "$size" nii-large "$t" "$(peak_rss "$convert" "$work/large" "$out/scan.nii")"
    rm -rf "${work:?}/large"
  done
  python3 "$here/make_series.py" "$work/small" --slices 32 --visu >/dev/null
  t=$(many_paired_times "$convert" "$work/small" "$out/scan.nii" ::: \
    cp "$work/small/pdata/1/2dseq" "$out/copy.img")
  row 1 nii-1mb "$t" "$(peak_rss "$convert" "$work/small" "$out/scan.nii")"
  mid=$work/mid
  for ((n = 1; n <= 60; n++)); do
    python3 "$here/make_series.py" "$mid/$n" --slices 32 --visu >/dev/null
  done
  printf '##TITLE=Parameter List\n##END=\n' >"$mid/subject"
  t=$(paired_times "$convert" --batch "$mid/subject" "$out/scan.nii.gz" ::: \
    sh -c "for n in \$(seq 60); do pigz -1 -c '$mid'/\$n/pdata/1/2dseq > '$out'/\$n.gz; done")
  row 1 batch-1mb-gz "$t" "$(peak_rss "$convert" --batch "$mid/subject" "$out/scan.nii.gz")"
  rm -rf "${mid:?}"
  python3 "$here/make_series.py" "$work/voxels" --x 1 --y 1 --slices 1 --volumes 3648 --visu \
    >/dev/null
  # The reference makes as many files: a copy of the split's own outputs, kept aside.
  made=$work/split-outputs
  mkdir -p "$made"
  "$convert" --split "$work/voxels" "$made/scan.nii.gz" >/dev/null 2>>"$work/stderr.log"
  t=$(paired_times "$convert" --split "$work/voxels" "$out/scan.nii.gz" ::: \
    cp -r "$made" "$out/copy")
  row - split-nii.gz "$t" "$(peak_rss "$convert" --split "$work/voxels" "$out/scan.nii.gz")"
  rm -rf "${made:?}" "${work:?}/voxels"
fi

# A real study into a new BIDS dataset, on the first BIDS_CORES cores the benchmark may use.
if [[ -n $bids_study ]]; then
  cores=$(python3 -c 'import os, sys
n = int(sys.argv[1])
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:n]))' "$bids_cores")
  # The 2dseq files the run places: every one but those its summary lists as skipped.
  "$convert" --bids "$work/dataset" "$bids_study" >"$work/bids.out" 2>&1
  placed=$work/placed.txt
  python3 - "$bids_study" "$work/bids.out" >"$placed" <<'PY'
import os, re, sys
study, report = os.path.abspath(sys.argv[1]), open(sys.argv[2]).read()
skipped, listing = set(), False
for line in report.splitlines():
    if re.match(r"Skipped \(\d+\):", line):
        listing = True
    elif listing and line.startswith("  "):
        skipped.add(line.strip().split(" (")[0])
    else:
        listing = False
parent = os.path.dirname(study)
for root, _, files in sorted(os.walk(study)):
    if "2dseq" in files and os.path.relpath(root, parent) not in skipped:
        print(os.path.join(root, "2dseq"))
PY
  rm -rf "${work:?}/dataset"
  [[ -s $placed ]] || { echo "the bids run placed no series of $bids_study" >&2; exit 2; }
  each="while read -r f; do pigz -1 -c \"\$f\" > '$out/copy.gz'; done < '$placed'"
  stream="while read -r f; do cat \"\$f\"; done < '$placed' | pigz -1 -c > '$out/copy.gz'"
  size=$(python3 -c 'import os, sys
print("%.1f" % (sum(os.path.getsize(l.rstrip("\n")) for l in open(sys.argv[1])) / 1048576))' "$placed")
  t=$(paired_times taskset -c "$cores" "$convert" --bids "$out/dataset" "$bids_study" ::: \
    taskset -c "$cores" sh -c "$each")
  row "$size" bids "$t" "$(peak_rss taskset -c "$cores" "$convert" --bids "$out/dataset" "$bids_study")"
  t=$(paired_times taskset -c "$cores" "$convert" --bids "$out/dataset" "$bids_study" ::: \
    taskset -c "$cores" sh -c "$stream")
  row "$size" bids-1 "$t" "-"
fi
[[ -n ${NO_ARCHIVE:-} ]] || bash "$here/archive.sh" "$convert"
