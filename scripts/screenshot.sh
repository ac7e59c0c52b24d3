#!/bin/bash
# Remakes docs/study-view.png, the README's picture of the study window, under Xvfb: the example
# study (written afresh by make-example.py), and a synthetic study of 60 scans for the time from
# opening it to its full table. Usage: scripts/screenshot.sh [BUILD_DIR] (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j4 --target study_screenshot
tool=$build/tests/window/study_screenshot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$root/scripts/make-example.py" "$work/example" >/dev/null
# 60 scans: the example's two, taken in turn.
mkdir -p "$work/sixty"
cp "$work/example/subject" "$work/sixty/"
for n in $(seq 1 60); do cp -r "$work/example/$(( (n - 1) % 2 + 1 ))" "$work/sixty/$n"; done

shoot() { xvfb-run -a -s "-screen 0 1400x900x24 -dpi 96" "$tool" "$@"; }
shoot "$work/example" 0 "$root/docs/study-view.png"
shoot "$work/sixty" 1 "$work/sixty.png"
cp "$work/sixty.png" "${SIXTY_PNG:-/tmp/study-view-60.png}"
echo "written: docs/study-view.png, and the 60-scan study's ${SIXTY_PNG:-/tmp/study-view-60.png}"
