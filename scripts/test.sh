#!/usr/bin/env bash
# Builds and tests everything the way CI does:
#   1. a plain tree with warnings as errors, every test (the >2 GiB "large" test included);
#   2. an ASan + UBSan tree, every test but "large" (its 2 GiB copy adds nothing there),
#      with leak checking on;
#   3. the clang-format check of the project's own sources;
#   4. the four fuzz targets, built with clang and run for a bounded time on the starting corpus;
#   5. desktop-file-validate on the desktop entry;
#   5b. the Debian package (scripts/package.sh), checked by scripts/check-package.sh: its files,
#      lintian, and the programs run from its unpacked tree;
#   6. the other platforms (scripts/test-platforms.sh): s390x, i686, clang with libc++, the
#      portable POSIX build and Windows, built in parallel, each tree's tests run and its
#      outputs compared byte for byte with the plain tree's;
# plus a check that the committed example study is what scripts/make-example.py writes.
# Build folders can be moved with PALOMIR_BUILD_DIR, PALOMIR_ASAN_DIR and PALOMIR_FUZZ_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

plain=${PALOMIR_BUILD_DIR:-build}
asan=${PALOMIR_ASAN_DIR:-build-asan}
fuzz=${PALOMIR_FUZZ_DIR:-build-fuzz}
jobs=${PALOMIR_JOBS:-$(nproc 2>/dev/null || echo 2)}
fuzz_seconds=${PALOMIR_FUZZ_SECONDS:-40}

step() { printf '\n==== %s\n' "$*"; }

step "Plain build (-Werror) and tests"
cmake -S . -B "$plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALOMIR_WERROR=ON -DPALOMIR_BUILD_TESTS=ON
cmake --build "$plain" -j"$jobs"
ctest --test-dir "$plain" --output-on-failure -j"$jobs"

step "ASan + UBSan build and tests"
cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DPALOMIR_WERROR=ON -DPALOMIR_SANITIZE=ON
cmake --build "$asan" -j"$jobs"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leak checking stays on for every test, the window tests included: they pass with it (Qt's
# offscreen platform leaves nothing behind that LeakSanitizer reports), and a suppression for
# Qt's libraries would also hide widgets we forget to delete.
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$asan" --output-on-failure -j"$jobs" -LE large

step "clang-format"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t sources < <(find src tests fuzz bench -name '*.cpp' -o -name '*.h' 2>/dev/null)
fi
clang-format --dry-run --Werror "${sources[@]}"
echo "${#sources[@]} files formatted."

step "Desktop entry"
# Hints count as failures too: they mark entries that desktops show twice or not at all.
validation=$(desktop-file-validate packaging/palomir.desktop 2>&1) || { echo "$validation"; exit 1; }
if [[ -n $validation ]]; then echo "$validation"; exit 1; fi
echo "packaging/palomir.desktop is valid."

step "Debian package"
deb=$(PALOMIR_JOBS=$jobs bash scripts/package.sh | tail -n 1)
bash scripts/check-package.sh "$deb"

step "Example study matches its generator"
example=$(mktemp -d)
trap 'rm -rf "$example"' EXIT
python3 scripts/make-example.py "$example"
diff -r "$example" examples/series
echo "examples/series is up to date."

step "Fuzzing for ${fuzz_seconds} s"
bash scripts/fuzz.sh "$fuzz" "$fuzz_seconds"

step "Other platforms"
PALOMIR_JOBS=$jobs bash scripts/test-platforms.sh "$plain"

step "All checks passed"
