#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test palomir; only the missing ones.
# The one list of build dependencies: the README commands and CI all call this script.
set -euo pipefail

packages=(
  make cmake g++                      # the build
  libgtest-dev libgmock-dev           # unit tests
  zlib1g-dev                          # .nii.gz output (deflate, CRC-32)
  nlohmann-json3-dev                  # the JSON sidecars of NIfTI files
  gzip                                # gzip -t of the written stream in the tests
  qt6-base-dev                        # the window program (Widgets, Test)
  libqt6svg6                          # draws the window's SVG icon
  fonts-dejavu-core                   # Debian's default font, which the layout test fits text to
  desktop-file-utils                  # desktop-file-validate for the desktop entry
  clang libclang-rt-14-dev            # the fuzz target (libFuzzer runtime)
  clang-format                        # format check
  python3 python3-nibabel python3-numpy  # integration test: nibabel reads what we write
  mrtrix3 nifti-bin                   # integration test: mrinfo and nifti_tool -check_hdr
  xvfb xauth                          # starting the window on a machine without a display
)

# Node and npm run the BIDS validator of the tests (tools/bids-validator). Debian's packages
# unless a node with npm is already there (a machine with another build of Node keeps it).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "All build dependencies are installed."
else
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The BIDS validator at the version the lock file pins, from the npm registry; its packages'
# install scripts are not needed to run it.
validator=$(dirname "$0")/../tools/bids-validator
if [[ $("$validator/node_modules/.bin/bids-validator" --version 2>/dev/null) != 1.15.0 ]]; then
  echo "Installing the BIDS validator into tools/bids-validator/node_modules"
  (cd "$validator" && npm ci --ignore-scripts --no-audit --no-fund)
fi
echo "bids-validator $("$validator/node_modules/.bin/bids-validator" --version)"
