#!/usr/bin/env bash
# Times the engine's parallel gzip writer (bench/palomir-gzip-file) at levels 1, 3 and 6 against
# pigz at the same levels, gzip -6 and a plain cp, all on the same bytes with the page cache
# warm, and reports median times, the output size as a share of the input and peak resident
# memory; at level 1 also the writer looking for runs only (-r, what .nii.gz of stored voxels
# uses). Every output of the writer is checked with gzip -t and against the input.
#
# Inputs, each about SIZE_MB:
#   real       every non-empty 2dseq under SAMPLES, concatenated and repeated (skipped when
#              SAMPLES is missing)
#   synthetic  magnitude images, an object in a noisy background (bench/make_series.py --content mri)
#
# Usage: bench/gzip.sh [PATH-TO-palomir-gzip-file]   (default build/bench/palomir-gzip-file)
# Environment: SIZE_MB   input size in MiB (default 500)
#              RUNS      timed runs per command (default 5; gzip -6 gets 1), after 1 warm-up run
#              LEVELS    levels to compare (default "1 3 6")
#              SAMPLES   folder of real series (default: the shared samples beside the checkout)
#              BENCH_DIR folder for the temporary files (default: $TMPDIR or /tmp)
#              PYTHON    a Python 3 with numpy (default /usr/bin/python3, else python3)
# Needs: bash, GNU time (/usr/bin/time), gzip, pigz (Debian: apt-get install pigz), python3-numpy.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
writer=$(realpath -m "${1:-build/bench/palomir-gzip-file}")
size_mb=${SIZE_MB:-500}
runs=${RUNS:-5}
levels=${LEVELS:-"1 3 6"}
samples=${SAMPLES:-$(realpath -m "$here/../../shared/bruker-samples")}
python=${PYTHON:-$([[ -x /usr/bin/python3 ]] && echo /usr/bin/python3 || echo python3)}
[[ -x $writer ]] || { echo "no executable palomir-gzip-file at $writer" >&2; exit 2; }
for tool in /usr/bin/time gzip pigz; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (Debian package: ${tool##*/})" >&2; exit 2; }
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/palomir-gzip-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bytes=$((size_mb * 1048576))

# Repeats the concatenation of FILES... into OUT until it holds bytes bytes.
repeat_to_size() {
  local out=$1
  shift
  cat "$@" >"$work/once"
  : >"$out"
  while (($(stat -c %s "$out") < bytes)); do cat "$work/once" >>"$out"; done
  truncate -s "$bytes" "$out"
  rm -f "$work/once"
}

inputs=()
if [[ -d $samples ]]; then
  mapfile -t seqs < <(find "$samples" -name 2dseq -size +0 | sort)
  if ((${#seqs[@]} > 0)); then
    repeat_to_size "$work/real" "${seqs[@]}"
    inputs+=(real)
  fi
fi
# 256 x 256 slices; make_series.py repeats its first 8 MiB, beyond deflate's 32 KiB reach.
"$python" "$here/make_series.py" "$work/series" --content mri --x 256 --y 256 \
  --volumes $((bytes / (256 * 256 * 2 * 25) + 1)) >/dev/null
repeat_to_size "$work/synthetic" "$work/series/pdata/1/2dseq"
rm -rf "$work/series"
inputs+=(synthetic)

# Median wall time in seconds of N runs of a command whose output goes to $work/out.
median_time() {
  local n=$1 times=() i t0 t1
  shift
  "$@" >"$work/out"  # warm-up
  for ((i = 0; i < n; i++)); do
    rm -f "$work/out"  # freeing the last output's blocks is no part of the time
    t0=$(date +%s.%N)
    "$@" >"$work/out"
    t1=$(date +%s.%N)
    times+=("$(python3 -c "print($t1 - $t0)")")
  done
  printf '%s\n' "${times[@]}" | python3 -c 'import sys,statistics; print("%.3f" % statistics.median(float(l) for l in sys.stdin))'
}

peak_rss() {
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >"$work/out"
  cat "$work/rss"
}

echo "$(nproc) cores, ${size_mb} MiB inputs, median of $runs runs (gzip -6: 1), page cache warm"
printf '%-10s %-14s %9s %10s %8s %12s\n' input program "median s" "vs pigz" "out/in" "peak RSS KiB"
for input in "${inputs[@]}"; do
  in=$work/$input
  cat "$in" >/dev/null
  t=$(median_time "$runs" cp "$in" "$work/copy")
  rm -f "$work/copy"
  printf '%-10s %-14s %9s %10s %8s %12s\n' "$input" cp "$t" - 1.000 -
  for level in $levels; do
    tp=$(median_time "$runs" pigz "-$level" -c "$in")
    rp=$(peak_rss pigz "-$level" -c "$in")
    sp=$(stat -c %s "$work/out")
    variants=("-$level")
    ((level == 1)) && variants+=("-1 -r")
    for v in "${variants[@]}"; do
      # shellcheck disable=SC2086 # a variant is its options, split on purpose
      tw=$(median_time "$runs" "$writer" $v "$in" /dev/stdout)
      # shellcheck disable=SC2086
      rw=$(peak_rss "$writer" $v "$in" /dev/stdout)
      sw=$(stat -c %s "$work/out")
      gzip -t "$work/out" || { echo "writer $v: gzip -t failed" >&2; exit 1; }
      gzip -dc "$work/out" | cmp -s - "$in" || { echo "writer $v: bytes differ" >&2; exit 1; }
      python3 -c "print('%-10s %-14s %9.3f %10s %8.4f %12s' % ('$input', 'writer $v', $tw, '%.2f' % ($tw / $tp), $sw / $bytes, '$rw'))"
    done
    python3 -c "print('%-10s %-14s %9.3f %10s %8.4f %12s' % ('$input', 'pigz -$level', $tp, '1.00', $sp / $bytes, '$rp'))"
  done
  tg=$(median_time 1 gzip -6 -c "$in")
  rg=$(peak_rss gzip -6 -c "$in")
  sg=$(stat -c %s "$work/out")
  python3 -c "import sys; print('%-10s %-14s %9.3f %10s %8.4f %12s' % ('$input', 'gzip -6', $tg, '-', $sg / $bytes, '$rg'))"
done
