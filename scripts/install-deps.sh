#!/usr/bin/env bash
# Installs the Debian 12 packages that palomir needs, only the missing ones: with --run those that
# building and running the programs needs (scripts/start.sh), with --package also dpkg-dev
# (scripts/package.sh), without an option every one the tests need (scripts/test.sh, CI). The one list of dependencies: the README commands and CI call this.
set -euo pipefail

usage="Usage: $0 [--run | --package]
  (no option)  everything the tests need: what scripts/test.sh builds, runs and compares with
  --run        only what building and running the two programs needs (scripts/start.sh)
  --package    that, and what building the Debian package needs (scripts/package.sh)"
only_run=no
case ${1-} in
  "") ;;
  --run) only_run=yes ;;
  --package) only_run=yes package=yes ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

# Building and running the programs.
packages=(
  make cmake g++                      # the build
  zlib1g-dev                          # .nii.gz output (deflate, CRC-32)
  libminizip-dev                      # studies read inside .zip and .PvDatasets files
  nlohmann-json3-dev                  # the JSON sidecars of NIfTI files
  libfast-float-dev                   # std::from_chars for doubles on every standard library
  qt6-base-dev                        # the window program (Widgets)
  qt6-qpa-plugins                     # the window's display plugins (X11, Wayland)
  libqt6svg6                          # draws the window's SVG icon
  fonts-dejavu-core                   # Debian's default font, which the layout test fits text to
)
# Testing them.
test_packages=(
  libgtest-dev libgmock-dev           # unit tests
  gzip                                # gzip -t of the written stream in the tests
  unzip                               # bench/zip.sh: unzip -p of a deflated study, the yardstick
  desktop-file-utils                  # desktop-file-validate for the desktop entry
  clang libclang-rt-14-dev            # the fuzz target (libFuzzer runtime)
  clang-format                        # format check
  python3 python3-nibabel python3-numpy  # integration test: nibabel reads what we write
  mrtrix3 nifti-bin                   # integration test: mrinfo and nifti_tool -check_hdr
  xvfb xauth                          # the window's screenshots on a machine without a display
  slurm-wlm munge                     # integration test: the archive job script on a one-node Slurm
  parallel                            # integration test: the archive through GNU parallel
  pigz                                # bench/run.sh: the .nii.gz and BIDS cases' reference
  dpkg-dev lintian                    # the Debian package: dpkg-shlibdeps, dpkg-deb, its check
  man-db groff-base bash-completion   # the manual pages and the completion, as users get them
  # The other platforms' trees (scripts/test-platforms.sh):
  qemu-user                           # s390x programs on this host
  g++-s390x-linux-gnu g++-i686-linux-gnu  # big-endian and 32-bit cross compilers
  libc++-14-dev libc++abi-14-dev      # clang with libc++
  googletest                          # GoogleTest's sources, built for each of those trees
  g++-mingw-w64-x86-64 libz-mingw-w64-dev wine64  # Windows: the build and a place to run it
)
if [[ ${package-} == yes ]]; then packages+=(dpkg-dev); fi
if [[ $only_run == no ]]; then
  packages+=("${test_packages[@]}")
  # Node and npm run the BIDS validator of the tests (tools/bids-validator). Debian's packages
  # unless a node with npm is already there (a machine with another build of Node keeps it).
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# zlib for the s390x and i686 trees comes from Debian's own packages of those architectures,
# unpacked into /opt/palomir-cross/ARCH (installing them as multiarch packages would pull in a
# whole foreign libc, whose versions must match the host's exactly); the programs link it
# statically. Their package lists are only fetched once the architectures are known to apt, so
# the architectures are added before the one update.
cross=/opt/palomir-cross
cross_missing=()
if [[ $only_run == no ]]; then
  for arch in s390x i386; do
    [[ -f $cross/$arch/usr/include/zlib.h ]] || cross_missing+=("$arch")
  done
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]} > 0 || ${#cross_missing[@]} > 0)); then
  for arch in "${cross_missing[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" ||
      "${sudo[@]}" dpkg --add-architecture "$arch"
  done
  "${sudo[@]}" apt-get update
fi
if ((${#missing[@]} == 0)); then
  echo "All build dependencies are installed."
else
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

for arch in "${cross_missing[@]}"; do
  download=$(mktemp -d)
  (cd "$download" && chmod 777 . && apt-get download "zlib1g:$arch" "zlib1g-dev:$arch")
  "${sudo[@]}" mkdir -p "$cross/$arch"
  for deb in "$download"/*.deb; do "${sudo[@]}" dpkg -x "$deb" "$cross/$arch"; done
  rm -rf "$download"
  echo "zlib for $arch unpacked into $cross/$arch"
done
if [[ $only_run == yes ]]; then exit 0; fi

# The Windows tree reaches the host's header-only libraries through links, never through the
# host's /usr/include (see cmake/toolchains/x86_64-w64-mingw32.cmake).
if [[ ! -e $cross/mingw/usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake ]]; then
  "${sudo[@]}" mkdir -p "$cross/mingw/usr/include" "$cross/mingw/usr/share/cmake/nlohmann_json"
  "${sudo[@]}" ln -sfn /usr/include/nlohmann "$cross/mingw/usr/include/nlohmann"
  "${sudo[@]}" ln -sfn /usr/include/fast_float "$cross/mingw/usr/include/fast_float"
  for f in /usr/share/cmake/nlohmann_json/*.cmake; do
    "${sudo[@]}" ln -sf "$f" "$cross/mingw/usr/share/cmake/nlohmann_json/"
  done
fi

# The BIDS validator at the version the lock file pins, from the npm registry; its packages'
# install scripts are not needed to run it.
validator=$(dirname "$0")/../tools/bids-validator
if [[ $("$validator/node_modules/.bin/bids-validator" --version 2>/dev/null) != 1.15.0 ]]; then
  echo "Installing the BIDS validator into tools/bids-validator/node_modules"
  (cd "$validator" && npm ci --ignore-scripts --no-audit --no-fund)
fi
echo "bids-validator $("$validator/node_modules/.bin/bids-validator" --version)"
