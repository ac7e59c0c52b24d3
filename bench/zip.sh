#!/usr/bin/env bash
# Times conversions read from a zip against their yardsticks, in turn (bench/pair_time.py), and
# reports the median times, the median of the pairs' ratios with its quartiles, and the peak
# resident memory of the zip's conversion:
#   plain-stored   the series zipped without compression, to .nii against the same from its folder
#   plain-deflated the series zipped deflated, to .nii             against unzip -p of the members
#                                                                  a conversion reads, into a file
#   transposed-*   the same two for a series of 2 slice packages side by side, to Analyze (its
#                  reader goes back and forth in the 2dseq)
#
# Usage: bench/zip.sh [PATH-TO-palomir-convert]     (default build/src/cli/palomir-convert)
# Environment: SIZE_MB   series size in MiB (default 250)
#              RUNS      timed pairs of runs per case (default 7), after 2 warm-up pairs
#              BENCH_DIR folder for the temporary series (default: $TMPDIR or /tmp)
# Needs: bash, python3 (numpy for scanner-like voxels), unzip, GNU time (/usr/bin/time).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
convert=$(realpath -m "${1:-build/src/cli/palomir-convert}")
size=${SIZE_MB:-250}
runs=${RUNS:-7}
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/palomir-zip-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/out
mkdir -p "$out"
printf 'find "%s" -mindepth 1 -delete\n' "$out" > "$work/prepare.sh"

# Scanner-like voxels (an object in noise, which deflate has something to do with) need numpy.
py=python3
[[ -x /usr/bin/python3 ]] && py=/usr/bin/python3
content=random
$py -c 'import numpy' 2>/dev/null && content=mri
slice_bytes=$((128 * 128 * 2))
volumes=$((size * 1048576 / (slice_bytes * 25)))
tslices=$((size * 1048576 / slice_bytes))
$py "$here/make_series.py" "$work/series/plain" --volumes "$volumes" --visu \
  --content "$content" >/dev/null
$py "$here/make_series.py" "$work/series/transposed" --slices "$((tslices / 2))" --x 256 \
  --packages 2 >/dev/null
for name in plain transposed; do
  for how in stored deflated; do
    python3 - "$work/series" "$name" "$work/$name-$how.zip" "$how" << 'EOF'
import os, sys, zipfile
root, name, dest, how = sys.argv[1:5]
method = zipfile.ZIP_STORED if how == "stored" else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(dest, "w", method, compresslevel=1 if how != "stored" else None,
                     allowZip64=True) as z:
    for folder, dirs, files in os.walk(os.path.join(root, name)):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(folder, f)
            z.write(path, os.path.relpath(path, root))
EOF
  done
done
# Every input as a conversion from disk finds it: its pages dropped and read back. A file just
# written holds the pages its writer left, which for a zip written in small pieces at offsets
# within pages made every way of copying a stored member 1.5x slower than the same zip read
# back; the folder's and the zip's bytes are put on an equal footing.
python3 - "$work" << 'EOF'
import os, sys
for folder, _, files in os.walk(sys.argv[1]):
    for f in files:
        path = os.path.join(folder, f)
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            while os.read(fd, 1 << 20):
                pass
        finally:
            os.close(fd)
EOF

echo "palomir-convert: $convert; $size MiB series ($content voxels), $runs pairs a case"
printf '%-14s %9s %9s %7s %13s %12s\n' "case" "median s" "ref s" "ratio" "q1-q3" "peak RSS KiB"
# report NAME: times the command in a against the one in b.
report() {
  local name=$1
  local result rss
  result=$(python3 "$here/pair_time.py" "$runs" 2 "$work/prepare.sh" "$work/log" -- "${a[@]}" \
    ::: "${b[@]}")
  bash "$work/prepare.sh"
  rss=$( { /usr/bin/time -f %M "${a[@]}" > /dev/null; } 2>&1 | tail -1)
  read -r ta tb ratio q1 q3 <<< "$result"
  printf '%-14s %9s %9s %7s %13s %12s\n' "$name" "$ta" "$tb" "$ratio" "$q1-$q3" "$rss"
}
for name in plain transposed; do
  # The plain series to NIfTI-1 (from its visu_pars), the transposed one to Analyze.
  members=("$name/acqp" "$name/method" "$name/pdata/1/reco" "$name/pdata/1/2dseq")
  output=$out/x.img
  if [[ $name == plain ]]; then
    members+=("$name/pdata/1/visu_pars")
    output=$out/x.nii
  fi
  a=("$convert" "$work/$name-stored.zip/$name" "$output")
  b=("$convert" "$work/series/$name" "$output")
  report "$name-stored"
  a=("$convert" "$work/$name-deflated.zip/$name" "$output")
  b=(bash -c 'unzip -p "$1" "${@:2}" > "$0"' "$out/x.bin" "$work/$name-deflated.zip" "${members[@]}")
  report "$name-deflated"
done
