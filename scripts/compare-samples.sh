#!/usr/bin/env bash
# Usage: scripts/compare-samples.sh CONVERTER_A CONVERTER_B SAMPLES_DIR
#
# Converts every reconstruction under SAMPLES_DIR (every folder holding a 2dseq) with two
# palomir-convert binaries, in every format (Analyze, .nii, .nii.gz), whole and with --split,
# plus .nii with --no-scale; then converts every study folder under SAMPLES_DIR with --bids, each
# into a dataset of its own, and all of them into one dataset twice (the second run finds its
# series already there). It compares what the two wrote: every output file byte for byte, the
# exit status, standard output and standard error. Prints one line per reconstruction or study
# and pass, then a summary; exits 0 when every pair is identical, 1 otherwise, 2 on a usage error.
#
# A study folder is the parent of scan folders (a folder with acqp and pdata/), or a scan folder
# whose reconstruction lies beside its acqp, plus any folder `--list --studies` finds (one with a
# subject file). COMPARE_BIDS=0 leaves the --bids passes out.
#
# Both binaries write into the same scratch path, one after the other, so messages naming the
# output are comparable as they are. A pair that is the same is deleted at once; with
# COMPARE_KEEP=1 every tree is kept, and the trees of a differing pair are always kept (their
# folder is printed). COMPARE_TIMEOUT (seconds, default 600) bounds each run. With
# COMPARE_FILES_ONLY=1 standard output and standard error are not compared (a Windows build's
# messages name its paths in Windows form).
set -uo pipefail

if [[ $# -ne 3 ]]; then
  echo "Usage: $0 CONVERTER_A CONVERTER_B SAMPLES_DIR" >&2
  exit 2
fi
absolute() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd -P)" "$(basename "$1")"); }
converter_a=$(absolute "$1") || exit 2
converter_b=$(absolute "$2") || exit 2
samples=$3
for c in "$converter_a" "$converter_b"; do
  if [[ ! -x $c || -d $c ]]; then
    echo "$0: not an executable: $c" >&2
    exit 2
  fi
done
if [[ ! -d $samples ]]; then
  echo "$0: not a folder: $samples" >&2
  exit 2
fi
timeout_seconds=${COMPARE_TIMEOUT:-600}
keep=${COMPARE_KEEP:-0}
files_only=${COMPARE_FILES_ONLY:-0}
bids=${COMPARE_BIDS:-1}

work=$(mktemp -d "${TMPDIR:-/tmp}/compare-samples.XXXXXX") || exit 2
cleanup() { [[ $keep == 1 ]] || rm -rf "$work/run"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Pass name, output name, options.
passes=(
  "analyze|x|"
  "analyze-split|x|--split"
  "nii|x.nii|"
  "nii-split|x.nii|--split"
  "nii.gz|x.nii.gz|"
  "nii.gz-split|x.nii.gz|--split"
  "nii-no-scale|x.nii|--no-scale"
)

# Every folder with a 2dseq (symbolic links followed), in a stable order.
recos=()
while IFS= read -r -d '' seq; do
  recos+=("$(dirname "$seq")")
done < <(find -L "$samples" -name 2dseq ! -type d -print0 | LC_ALL=C sort -z)
if [[ ${#recos[@]} -eq 0 ]]; then
  echo "$0: no 2dseq under $samples" >&2
  exit 1
fi

with_timeout=()
if command -v timeout > /dev/null; then with_timeout=(timeout "$timeout_seconds"); fi

# Runs one converter with the arguments given `times` times in a row into $work/run/out (named
# $out in the arguments), keeping the status and messages of the last run, and moves the result
# (files, status, stdout, stderr) to the folder given.
out=$work/run/out
run_one() {
  local converter=$1 into=$2 times=$3
  shift 3
  rm -rf "$work/run"
  mkdir -p "$out" "$(dirname "$into")"
  local n
  for ((n = 0; n < times; n++)); do
    "${with_timeout[@]}" "$converter" "$@" > "$work/run/stdout" 2> "$work/run/stderr" < /dev/null
    echo $? > "$work/run/status"
  done
  mv "$work/run" "$into"
}

# What differs between two run folders, or nothing when they are the same.
differences() {
  local a=$1 b=$2
  local -a found=()
  cmp -s "$a/status" "$b/status" || found+=("exit $(< "$a/status") vs $(< "$b/status")")
  if [[ $files_only != 1 ]]; then
    cmp -s "$a/stdout" "$b/stdout" || found+=("stdout")
    cmp -s "$a/stderr" "$b/stderr" || found+=("stderr")
  fi
  local files
  files=$(diff -r -q "$a/out" "$b/out" 2>&1 | sed -e "s|$a/out|A|g" -e "s|$b/out|B|g" |
    paste -s -d ';' -)
  [[ -n $files ]] && found+=("files: $files")
  local i
  for i in "${!found[@]}"; do
    [[ $i -gt 0 ]] && printf ', '
    printf '%s' "${found[$i]}"
  done
}

total=0
different=0
failed_runs=0
# Runs both converters for one pair and prints its line: pair folder, pass, name, times, then
# the converter's arguments.
compare_pair() {
  local pair=$1 pass_name=$2 name=$3 times=$4
  shift 4
  run_one "$converter_a" "$pair/A" "$times" "$@"
  run_one "$converter_b" "$pair/B" "$times" "$@"
  total=$((total + 1))
  local status what
  status=$(< "$pair/A/status")
  [[ $status == 0 ]] || failed_runs=$((failed_runs + 1))
  what=$(differences "$pair/A" "$pair/B")
  if [[ -z $what ]]; then
    printf 'same       %-14s exit %-3s %s\n' "$pass_name" "$status" "$name"
    [[ $keep == 1 ]] || rm -rf "$pair"
  else
    different=$((different + 1))
    printf 'DIFFERENT  %-14s exit %-3s %s (%s; kept in %s)\n' "$pass_name" "$status" "$name" \
      "$what" "$pair"
  fi
}

for index in "${!recos[@]}"; do
  reco=${recos[$index]}
  name=${reco#"$samples"}
  name=${name#/}
  for pass in "${passes[@]}"; do
    IFS='|' read -r pass_name output options <<< "$pass"
    args=()
    [[ -n $options ]] && args+=("$options")
    compare_pair "$work/$index/$pass_name" "$pass_name" "$name" 1 "${args[@]}" "$reco/2dseq" \
      "$out/$output"
  done
  [[ $keep == 1 ]] || rmdir "$work/$index" 2> /dev/null
done
counted="${#recos[@]} reconstructions x ${#passes[@]} passes"

if [[ $bids == 1 ]]; then
  studies=()
  while IFS= read -r -d '' study; do
    studies+=("$study")
  done < <(
    {
      find -L "$samples" -name acqp ! -type d -print0 | while IFS= read -r -d '' acqp; do
        scan=$(dirname "$acqp")
        if [[ -d $scan/pdata ]]; then dirname "$scan"; else printf '%s\n' "$scan"; fi
      done
      "$converter_a" --list --studies "$samples" 2> /dev/null
    } | sed 's|/*$||' | LC_ALL=C sort -u | tr '\n' '\0'
  )
  for index in "${!studies[@]}"; do
    study=${studies[$index]}
    name=${study#"$samples"}
    name=${name#/}
    compare_pair "$work/bids/$index" bids "$name" 1 --bids "$out/dataset" "$study"
  done
  if [[ ${#studies[@]} -gt 0 ]]; then
    compare_pair "$work/bids/all" bids-all "every study" 1 --bids "$out/dataset" "${studies[@]}"
    compare_pair "$work/bids/again" bids-again "every study" 2 --bids "$out/dataset" \
      "${studies[@]}"
  fi
  [[ $keep == 1 ]] || rmdir "$work/bids" 2> /dev/null
  counted+=", ${#studies[@]} studies x --bids and every study twice"
fi

echo "Summary: $((total - different)) of $total runs identical, $different different" \
  "($counted; $failed_runs runs of A exited non-zero)"
if [[ $different -eq 0 && $keep != 1 ]]; then
  rm -rf "$work"
else
  echo "Trees in $work"
fi
[[ $different -eq 0 ]]
