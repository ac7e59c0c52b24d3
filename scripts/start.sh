#!/usr/bin/env bash
# Installs what is missing, builds everything into build/ and starts the window program.
# Without a display (a bare server) the window runs under a virtual X server instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec ./build/src/window/palomir
fi
echo "No display found: starting palomir under xvfb-run (invisible; stop it with Ctrl-C)." >&2
exec xvfb-run -a ./build/src/window/palomir
