#!/usr/bin/env bash
# Usage: scripts/compare-zipped.sh CONVERTER SAMPLES_DIR
#
# Zips every study folder under SAMPLES_DIR twice (members stored, and deflated) into a scratch
# folder, each as STUDY.zip holding the folder STUDY/ (a scan folder that stands for its study
# as PARENT/STUDY/), and converts from the zip what it
# converts from the folder with the same binary: every reconstruction of the study in every
# format (Analyze, .nii, .nii.gz), whole and with --split, .nii with --no-scale; --list and
# --batch of the study; --bids of the study. Then the whole SAMPLES_DIR zipped as one archive
# of many studies, listed with --list --studies. Output files must be the same byte for byte,
# and the exit status, standard output and standard error the same once the paths are named
# alike (the zip's .../STUDY.zip/STUDY read as the folder's .../STUDY, PARENT alike). Prints one
# line per run pair and a summary; exits 0 when every pair is the same, 1 otherwise, 2 on a
# usage error.
#
# A study folder is the parent of scan folders (a folder with acqp and pdata/), or a scan folder
# whose reconstruction lies beside its acqp. COMPARE_TIMEOUT (seconds, default 600) bounds each
# run; COMPARE_KEEP=1 keeps every tree (a differing pair's always is).
set -uo pipefail

if [[ $# -ne 2 ]]; then
  echo "Usage: $0 CONVERTER SAMPLES_DIR" >&2
  exit 2
fi
absolute() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd -P)" "$(basename "$1")"); }
converter=$(absolute "$1") || exit 2
samples=$(absolute "$2") || exit 2
if [[ ! -x $converter || -d $converter ]]; then
  echo "$0: not an executable: $converter" >&2
  exit 2
fi
if [[ ! -d $samples ]]; then
  echo "$0: not a folder: $samples" >&2
  exit 2
fi
timeout_seconds=${COMPARE_TIMEOUT:-600}
keep=${COMPARE_KEEP:-0}
with_timeout=()
if command -v timeout > /dev/null; then with_timeout=(timeout "$timeout_seconds"); fi

work=$(mktemp -d "${TMPDIR:-/tmp}/compare-zipped.XXXXXX") || exit 2
trap '[[ $keep == 1 ]] || rm -rf "$work/run"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# zip_folder FOLDER ZIP stored|deflated [NAME]: FOLDER's tree as NAME/ (its own name by default)
# inside ZIP, links followed, folders as entries of their own.
zip_folder() {
  python3 - "$@" << 'EOF'
import os, sys, zipfile
folder, dest, how = sys.argv[1:4]
top = sys.argv[4] if len(sys.argv) > 4 else os.path.basename(folder.rstrip("/"))
method = zipfile.ZIP_STORED if how == "stored" else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(dest, "w", method, allowZip64=True) as z:
    for root, dirs, files in os.walk(folder, followlinks=True):
        dirs.sort()
        rel = os.path.relpath(root, folder)
        inner = top if rel == "." else top + "/" + rel.replace(os.sep, "/")
        z.write(root, inner + "/")
        for name in sorted(files):
            z.write(os.path.join(root, name), inner + "/" + name)
EOF
}

# Studies: the parents of scan folders, or scan folders with a reconstruction beside acqp.
studies=()
while IFS= read -r -d '' study; do
  studies+=("$study")
done < <(
  find -L "$samples" -name acqp ! -type d -print0 | while IFS= read -r -d '' acqp; do
    scan=$(dirname "$acqp")
    if [[ -d $scan/pdata ]]; then dirname "$scan"; else printf '%s\n' "$scan"; fi
  done | sed 's|/*$||' | LC_ALL=C sort -u | tr '\n' '\0'
)
if [[ ${#studies[@]} -eq 0 ]]; then
  echo "$0: no study under $samples" >&2
  exit 1
fi

passes=(
  "analyze|x|"
  "analyze-split|x|--split"
  "nii|x.nii|"
  "nii-split|x.nii|--split"
  "nii.gz|x.nii.gz|"
  "nii.gz-split|x.nii.gz|--split"
  "nii-no-scale|x.nii|--no-scale"
)

out=$work/run/out
# run_one INTO FROM TO ARGS...: one run into $out, its messages with FROM written as TO (left as
# they are for an empty FROM).
run_one() {
  local into=$1 from=$2 to=$3
  shift 3
  rm -rf "$work/run"
  mkdir -p "$out" "$(dirname "$into")"
  "${with_timeout[@]}" "$converter" "$@" > "$work/run/stdout" 2> "$work/run/stderr" < /dev/null
  echo $? > "$work/run/status"
  local f
  for f in stdout stderr; do
    FROM=$from TO=$to python3 -c '
import os, sys
data = sys.stdin.buffer.read()
if os.environb[b"FROM"]:
    data = data.replace(os.environb[b"FROM"], os.environb[b"TO"])
sys.stdout.buffer.write(data)' \
      < "$work/run/$f" > "$work/run/$f.named"
    mv "$work/run/$f.named" "$work/run/$f"
  done
  mv "$work/run" "$into"
}

differences() {
  local a=$1 b=$2
  local -a found=()
  cmp -s "$a/status" "$b/status" || found+=("exit $(< "$a/status") vs $(< "$b/status")")
  cmp -s "$a/stdout" "$b/stdout" || found+=("stdout")
  cmp -s "$a/stderr" "$b/stderr" || found+=("stderr")
  local files
  files=$(diff -r -q "$a/out" "$b/out" 2>&1 | sed -e "s|$a/out|A|g" -e "s|$b/out|B|g" |
    paste -s -d ';' -)
  [[ -n $files ]] && found+=("files: $files")
  local IFS=';'
  printf '%s' "${found[*]}"
}

total=0
different=0
failed_runs=0
# compare_pair PAIR PASS NAME FOLDER_PATH ZIP_PATH ARGS... (@IN@ in ARGS is the input's place)
compare_pair() {
  local pair=$1 pass_name=$2 name=$3 folder_path=$4 zip_path=$5
  shift 5
  local -a a_args=() b_args=()
  local arg
  for arg in "$@"; do
    a_args+=("${arg//@IN@/$folder_path}")
    b_args+=("${arg//@IN@/$zip_path}")
  done
  # The zip's messages with the folder that holds the archive's copy of the study written as
  # the folder that holds the study: the input's path, and any folder above it they name.
  run_one "$pair/A" "" "" "${a_args[@]}"
  run_one "$pair/B" "$(dirname "$zip_path")" "$(dirname "$folder_path")" "${b_args[@]}"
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

recos=0
for index in "${!studies[@]}"; do
  study=${studies[$index]}
  base=$(basename "$study")
  for how in stored deflated; do
    zip=$work/zips/$index/$how/$base.zip
    mkdir -p "$(dirname "$zip")"
    # A scan folder standing for its study is named after the folder it lies in (the sidecars
    # say so), so the zip holds that folder too, as PARENT/STUDY/.
    top=$base
    [[ -f $study/acqp ]] && top=$(basename "$(dirname "$study")")/$base
    zip_folder "$study" "$zip" "$how" "$top" || exit 1
    inside=$zip/$top
    label=${study#"$samples"/}
    pair=$work/pairs/$index/$how
    while IFS= read -r -d '' seq; do
      rel=${seq#"$study"/}
      [[ $how == stored ]] && recos=$((recos + 1))
      for pass in "${passes[@]}"; do
        IFS='|' read -r pass_name output options <<< "$pass"
        args=()
        [[ -n $options ]] && args+=("$options")
        compare_pair "$pair/$pass_name" "$how-$pass_name" "$label/$rel" "$study" "$inside" \
          "${args[@]}" "@IN@/$rel" "$out/$output"
      done
    done < <(find -L "$study" -name 2dseq ! -type d -print0 | LC_ALL=C sort -z)
    compare_pair "$pair/list" "$how-list" "$label" "$study" "$inside" --list "@IN@"
    compare_pair "$pair/json" "$how-list-json" "$label" "$study" "$inside" --list --json "@IN@"
    compare_pair "$pair/batch" "$how-batch" "$label" "$study" "$inside" --batch "@IN@" \
      "$out/b.nii"
    compare_pair "$pair/bids" "$how-bids" "$label" "$study" "$inside" --bids "$out/dataset" \
      "@IN@"
    [[ $keep == 1 ]] || rm -rf "$work/zips/$index/$how"
  done
done

# The whole tree as one archive of many studies.
for how in stored deflated; do
  zip=$work/zips/all-$how/$(basename "$samples").zip
  mkdir -p "$(dirname "$zip")"
  zip_folder "$samples" "$zip" "$how" || exit 1
  compare_pair "$work/pairs/all-$how" "$how-studies" "every study" "$samples" \
    "$zip/$(basename "$samples")" --list --studies "@IN@"
  [[ $keep == 1 ]] || rm -rf "$work/zips/all-$how"
done

echo "Summary: $((total - different)) of $total runs identical, $different different" \
  "(${#studies[@]} studies, $recos reconstructions, stored and deflated;" \
  "$failed_runs runs from the folders exited non-zero)"
if [[ $different -eq 0 && $keep != 1 ]]; then
  rm -rf "$work"
else
  echo "Trees in $work"
fi
[[ $different -eq 0 ]]
