#!/usr/bin/env bash
# Installs what building and running the programs needs (only what is missing), builds the two
# programs into build/ and starts the window program. Without a display it says so and stops
# after the build, instead of showing a window nobody can see.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run
# Tests off: they need packages this command does not install (scripts/test.sh turns them on).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALOMIR_BUILD_TESTS=OFF
jobs=$(nproc 2>/dev/null || echo 2)
cmake --build build -j"$jobs" --target palomir palomir-convert
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  cat >&2 <<'TEXT'
start.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot be shown.
The programs are built: ./build/src/window/palomir (the window, on a machine with a display)
and ./build/src/cli/palomir-convert (the command line; see ./build/src/cli/palomir-convert --help).
TEXT
  exit 1
fi
exec ./build/src/window/palomir
