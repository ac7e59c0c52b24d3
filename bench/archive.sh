#!/usr/bin/env bash
# Times whole archives converted into one BIDS dataset, the README's recipe (palomir-convert
# --list --studies | parallel -j J palomir-convert --bids), against copies of the same archive,
# the two run in turn (bench/pair_time.py); reports the median times, the median of the pairs'
# ratios with its quartiles and, for the recipe, the efficiency T1 / (J x TJ) of the medians:
#   dataset-10k    one tiny study into a dataset of 10,000 subjects  against the same study
#                  into an empty dataset (the cost of a task in a large dataset)
#   recipe-jJ      the archive of ARCHIVE_STUDIES tiny studies (or ARCHIVE) with parallel -j J,
#                  J = 1, 2, 4 and the cores              against cp -r of the archive
#   recipe-gz      the same at J = the cores              against tar | pigz -1 of the archive
#   parallel-floor parallel -j (the cores) running true for every study of the list, against
#                  cp -r of the archive: what GNU parallel alone costs, the recipe's floor
#   archive-N      N tiny studies (N = ARCHIVE_SIZES) at J = the cores against cp -r of them
#                  (linear in N when a task's cost does not grow with the dataset)
# A tiny study is a subject file of its own animal and two 16 x 12 x 2 scans
# (bench/make_archive.py). The cores are those the script may run on (nproc): for the figures
# of a 5-core and of a 2-core machine, run it pinned:
#   taskset -c 0-4 bash bench/archive.sh;  taskset -c 0,1 bash bench/archive.sh
#
# Usage: bench/archive.sh [PATH-TO-palomir-convert]   (default build/src/cli/palomir-convert)
# Environment: RUNS            timed pairs of runs per case (default 5), after 1 warm-up pair
#              ARCHIVE         a real archive for the recipe cases instead of the synthetic one
#              ARCHIVE_STUDIES tiny studies of the synthetic recipe archive (default 200)
#              ARCHIVE_SIZES   the archive-N cases (default "1000 5000 10000"; "" skips them)
#              NO_10K=1        skips dataset-10k (making its dataset takes a minute on 2 cores)
#              BENCH_DIR       folder for the temporary archives (default: $TMPDIR or /tmp)
#              PYTHON          the python3 to run (default python3); it needs numpy and nibabel
# Needs: bash, python3 with numpy and nibabel, GNU parallel, tar and pigz. Builds nothing
# itself; a case that cannot run fails the script.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
convert=$(realpath -m "${1:-build/src/cli/palomir-convert}")
runs=${RUNS:-5}
studies=${ARCHIVE_STUDIES:-200}
sizes=${ARCHIVE_SIZES-"1000 5000 10000"}
cores=$(nproc)
python=${PYTHON:-python3}
[[ -x $convert ]] || { echo "no executable palomir-convert at $convert" >&2; exit 2; }
for tool in parallel tar pigz; do
  command -v $tool >/dev/null || { echo "$tool is needed for the archive cases" >&2; exit 2; }
done
"$python" -c 'import numpy, nibabel' 2>/dev/null ||
  { echo "the archive generator needs numpy and nibabel in $python (set PYTHON)" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/palomir-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/out
mkdir -p "$out"

paired_times() {  # PREPARE-SCRIPT A ... ::: B ...
  local prepare=$1
  shift
  "$python" "$here/pair_time.py" "$runs" 1 "$prepare" "$work/stderr.log" -- "$@"
}
empty_out() {
  echo "find '$out' -mindepth 1 -delete" >"$work/prepare.sh"
  echo "$work/prepare.sh"
}
row() {  # case, "median-A median-B ratio q1 q3", efficiency
  local f
  read -ra f <<<"$2"
  printf '%-14s %9s %9s %7s %13s %6s\n' "$1" "${f[0]}" "${f[1]}" "${f[2]}" "${f[3]}-${f[4]}" "${3:--}"
}
recipe() {  # ARCHIVE J DATASET: the README's commands
  echo "'$convert' --list --studies '$1' | parallel -j$2 '$convert' --bids '$3' {} >/dev/null"
}

echo "palomir-convert: $convert; $cores cores; $runs pairs of runs per case, in turn with the reference;"
echo "ratio = median of the pairs' ratios, q1-q3 its quartiles; eff = T1 / (J x TJ)"
printf '%-14s %9s %9s %7s %13s %6s\n' case "median s" "ref s" ratio q1-q3 eff

if [[ -z ${NO_10K:-} ]]; then
  "$python" "$here/make_archive.py" "$work/big" 10000
  "$python" "$here/make_archive.py" "$work/one" 1
  study=$(find "$work/one" -mindepth 2 -maxdepth 2 -type d)
  sed -i 's/rat00000/newcomer/' "$study/subject"
  bash -c "$(recipe "$work/big" "$cores" "$work/big-ds")"
  rows=$(($(wc -l <"$work/big-ds/participants.tsv") - 1))
  ((rows == 10000)) || { echo "the 10,000-subject dataset has $rows rows" >&2; exit 1; }
  cp "$work/big-ds/participants.tsv" "$work/big.tsv"
  rm -rf "$work/big"
  # The table is put back as a new file, as a task leaves it: cp over the old one would make
  # ext4 start its writeback on close, which the task's removal of it would then wait for.
  cat >"$work/prepare-10k.sh" <<PREP
rm -rf '$work/big-ds/sub-newcomer' '$out/empty' '$work/big-ds/participants.tsv'
cp '$work/big.tsv' '$work/big-ds/participants.tsv'
PREP
  t=$(paired_times "$work/prepare-10k.sh" "$convert" --bids "$work/big-ds" "$study" ::: \
    "$convert" --bids "$out/empty" "$study")
  row dataset-10k "$t"
  rm -rf "$work/big-ds" "$work/one"
fi

archive=${ARCHIVE:-$work/archive}
[[ -n ${ARCHIVE:-} ]] || "$python" "$here/make_archive.py" "$archive" "$studies"
js=(1 2 4 "$cores")
mapfile -t js < <(printf '%s\n' "${js[@]}" | awk '$1 <= '"$cores"' && !seen[$1]++')
t1=""
for j in "${js[@]}"; do
  t=$(paired_times "$(empty_out)" bash -c "$(recipe "$archive" "$j" "$out/ds")" ::: \
    cp -r "$archive" "$out/copy")
  median=${t%% *}
  [[ -n $t1 ]] || t1=$median
  row "recipe-j$j" "$t" "$("$python" -c "print('%.2f' % ($t1 / ($j * $median)))")"
done
t=$(paired_times "$(empty_out)" bash -c "$(recipe "$archive" "$cores" "$out/ds")" ::: \
  bash -c "tar -C '$archive' -cf - . | pigz -1 > '$out/archive.tar.gz'")
row recipe-gz "$t"
t=$(paired_times "$(empty_out)" bash -c "'$convert' --list --studies '$archive' | parallel -j$cores true {}" ::: \
  cp -r "$archive" "$out/copy")
row parallel-floor "$t"
[[ -n ${ARCHIVE:-} ]] || rm -rf "$archive"

for n in $sizes; do
  "$python" "$here/make_archive.py" "$work/a$n" "$n"
  t=$(paired_times "$(empty_out)" bash -c "$(recipe "$work/a$n" "$cores" "$out/ds")" ::: \
    cp -r "$work/a$n" "$out/copy")
  row "archive-$n" "$t"
  rm -rf "${work:?}/a$n"
done
