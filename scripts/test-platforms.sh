#!/usr/bin/env bash
# Builds and tests the other platforms' trees, next to the native one that scripts/test.sh built:
#   s390x     big-endian, cross-built, run under qemu-s390x: the unit tests
#   i686      32-bit, cross-built and linked statically, run directly: the unit and large tests
#   libcxx    clang with libc++: every test but the window's
#   portable  PALOMIR_PORTABLE_POSIX (the portable fallbacks of the Linux-only calls): every test
#             but the window's
#   mingw     64-bit Windows, cross-built with mingw-w64, run under wine64 in a fresh WINEPREFIX:
#             the unit tests
# Every tree then converts the example study and the fixture series of scripts/make-fixtures.py
# in every format (scripts/compare-samples.sh), and every file it writes must equal the native
# build's byte for byte (the Windows tree: the files only, as its messages name Windows paths).
#   scripts/test-platforms.sh [NATIVE_BUILD_DIR]     (default build)
# Trees go under PALOMIR_PLATFORMS_DIR (default build-platforms), PALOMIR_PLATFORMS picks some
# ("s390x i686"), PALOMIR_JOBS (default 2) trees are built at once, one compiler each. Each tree's
# build and test times are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd -P)
native=${1:-build}/src/cli/palomir-convert
root=${PALOMIR_PLATFORMS_DIR:-build-platforms}
jobs=${PALOMIR_JOBS:-2}
read -r -a trees <<< "${PALOMIR_PLATFORMS:-s390x i686 libcxx portable mingw}"
if [[ ! -x $native ]]; then
  echo "$0: build the native tree first (scripts/test.sh): no $native" >&2
  exit 2
fi
mkdir -p "$root"
root=$(cd "$root" && pwd -P)

common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALOMIR_WERROR=ON -DPALOMIR_BUILD_WINDOW=OFF)
gtest_source=(-DPALOMIR_GTEST_SOURCE=/usr/src/googletest)
toolchain() { echo "-DCMAKE_TOOLCHAIN_FILE=$source_dir/cmake/toolchains/$1.cmake"; }

configure_args() {
  case $1 in
    s390x) echo "$(toolchain s390x-linux-gnu) ${gtest_source[*]}" ;;
    i686) echo "$(toolchain i686-linux-gnu) ${gtest_source[*]}" ;;
    libcxx)
      echo "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++" \
        "-DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ ${gtest_source[*]}"
      ;;
    portable) echo "-DPALOMIR_PORTABLE_POSIX=ON" ;;
    mingw) echo "$(toolchain x86_64-w64-mingw32) ${gtest_source[*]}" ;;
  esac
}

# The tests each tree runs (ctest label selection).
test_args() {
  case $1 in
    s390x) echo "-L unit" ;;
    # cross: the command-line tests that run under wine. A wine server connection that drops on
    # a busy machine fails a test for no fault of ours: a failed test there gets a second run.
    mingw) echo "-L unit|cross --repeat until-pass:2" ;;
    i686) echo "-L unit|large" ;;
    libcxx | portable) echo "-LE window" ;;
  esac
}

# How a tree's palomir-convert is run, as one executable for compare-samples.sh.
make_runner() {
  local tree=$1 runner=$root/$1/run-palomir-convert
  local binary=$root/$1/src/cli/palomir-convert
  case $tree in
    s390x) printf '#!/bin/sh\nexec qemu-s390x -L /usr/s390x-linux-gnu %s "$@"\n' "$binary" ;;
    mingw) printf '#!/bin/sh\nexec /usr/lib/wine/wine64 %s.exe "$@"\n' "$binary" ;;
    *) printf '#!/bin/sh\nexec %s "$@"\n' "$binary" ;;
  esac > "$runner"
  chmod +x "$runner"
}

now() { date +%s; }

# Configures, builds and tests one tree; its output goes to $root/TREE.log, its times to
# $root/TREE.times, and its status to $root/TREE.status.
run_tree() {
  local tree=$1 dir=$root/$1 start built tested
  start=$(now)
  {
    # shellcheck disable=SC2046
    cmake -S "$source_dir" -B "$dir" "${common[@]}" $(configure_args "$tree") &&
      cmake --build "$dir" -j1 && built=$(now) &&
      (cd "$dir" && ctest --output-on-failure -j"$jobs" $(test_args "$tree")) && tested=$(now) &&
      make_runner "$tree"
  } > "$root/$tree.log" 2>&1
  local status=$?
  echo "$status" > "$root/$tree.status"
  echo "${built:-0} ${tested:-0} $start" > "$root/$tree.times"
  return 0
}

export WINEDEBUG=-all
wineprefix=$(mktemp -d "${TMPDIR:-/tmp}/palomir-wine.XXXXXX")
fixtures=$(mktemp -d "${TMPDIR:-/tmp}/palomir-fixtures.XXXXXX")
# The wine server outlives the last program for a few seconds and writes into the prefix: it is
# stopped before the prefix goes, and a leftover there fails nothing.
cleanup() {
  if [[ -x /usr/lib/wine/wineserver ]]; then
    /usr/lib/wine/wineserver -k > /dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w > /dev/null 2>&1 || true
  fi
  rm -rf "$wineprefix" "$fixtures" 2> /dev/null || true
}
trap cleanup EXIT
export WINEPREFIX=$wineprefix
# The prefix is made before the build, whose test listing runs each test program under wine:
# its first start, which makes the prefix, takes longer than a listing may.
if [[ " ${trees[*]} " == *" mingw "* ]]; then
  /usr/lib/wine/wine64 wineboot --init > /dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
fi
python3 scripts/make-fixtures.py "$fixtures/series"
cp -r examples/series "$fixtures/example"

echo "Building ${trees[*]} under $root, $jobs at a time (logs: $root/TREE.log)"
running=0
for tree in "${trees[@]}"; do
  run_tree "$tree" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
report=()
for tree in "${trees[@]}"; do
  read -r built tested start < "$root/$tree.times"
  status=$(< "$root/$tree.status")
  if [[ $status != 0 ]]; then
    echo "==== $tree FAILED (see $root/$tree.log):"
    tail -n 30 "$root/$tree.log"
    failed=1
    report+=("$(printf '%-9s FAILED' "$tree")")
    continue
  fi
  compare_start=$(now)
  same=yes
  # The --bids passes of compare-samples.sh have not been run on these trees yet: the series
  # passes only, as before.
  export COMPARE_BIDS=0
  for study in example series; do
    if [[ $tree == mingw ]]; then
      out=$(COMPARE_FILES_ONLY=1 bash scripts/compare-samples.sh "$native" \
        "$root/$tree/run-palomir-convert" "$fixtures/$study" 2>&1) || same=no
    else
      out=$(bash scripts/compare-samples.sh "$native" "$root/$tree/run-palomir-convert" \
        "$fixtures/$study" 2>&1) || same=no
    fi
    echo "$out" | grep -v '^same ' | sed "s/^/$tree $study: /"
  done
  [[ $same == yes ]] || failed=1
  report+=("$(printf '%-9s build %4d s  tests %4d s  comparison %4d s  outputs %s' "$tree" \
    $((built - start)) $((tested - built)) $(($(now) - compare_start)) \
    "$([[ $same == yes ]] && echo identical || echo DIFFERENT)")")
done

# A big-endian host's headers, read back by nibabel here.
if [[ " ${trees[*]} " == *" s390x "* && -x $root/s390x/run-palomir-convert ]]; then
  be=$(mktemp -d)
  "$root/s390x/run-palomir-convert" examples/series/1 "$be/a" > /dev/null
  "$root/s390x/run-palomir-convert" --no-scale examples/series/1 "$be/n.nii" > /dev/null
  # The system interpreter first, which has Debian's nibabel (as for the cli_nibabel test).
  python=/usr/bin/python3
  [[ -x $python ]] || python=python3
  "$python" - "$be" << 'EOF' || failed=1
import sys
import nibabel
import numpy
folder = sys.argv[1]
for name in ("a.hdr", "n.nii"):
    image = nibabel.load(folder + "/" + name)
    data = numpy.asanyarray(image.dataobj)
    assert image.shape == (32, 32, 3), (name, image.shape)
    assert data[16, 16, 2] == 3000 and data[0, 1, 0] == 1, (name, data[16, 16, 2], data[0, 1, 0])
print("nibabel reads the headers written on the big-endian host: a.hdr, n.nii")
EOF
  rm -rf "$be"
fi

echo
printf '%s\n' "${report[@]}"
exit $failed
