#!/usr/bin/env bash
# Builds the Debian package dist/palomir_VERSION_ARCH.deb: both programs, the desktop entry and
# icon, a manual page for each program, bash completion for palomir-convert, the README, the
# Slurm job script and the copyright file; prints the package's path (the build's output goes to
# standard error); installs what building it needs first. Release build with Debian's hardening flags, in
# build-package/ (PALOMIR_PACKAGE_DIR moves it). zlib is linked shared, so that Debian's updates
# of it reach the programs; palomir-convert keeps the C++ runtime linked in (its start). The
# dependencies are what dpkg-shlibdeps finds for the programs, plus the window's display
# plugins and (recommended) its icon's, which Qt loads at run time.
set -euo pipefail
cd "$(dirname "$0")/.."

tree=${PALOMIR_PACKAGE_DIR:-build-package}
jobs=${PALOMIR_JOBS:-$(nproc 2>/dev/null || echo 2)}
maintainer=${PALOMIR_MAINTAINER:-Palomir developers <palomir@users.noreply.github.com>}
# What building it needs, when missing (the build's output and this go to standard error).
bash scripts/install-deps.sh --package >&2

version=$(sed -n 's/^project(palomir VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
commit=unknown
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  commit=$(git describe --always --dirty --abbrev=12 --exclude='*')
fi

# Debian's flags for packages (hardening, and paths in the debug information made relative).
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS) -Wl,-z,now"
# A fresh configuration each time: a cached choice (such as a static zlib) must not carry over.
rm -f "$tree/CMakeCache.txt"
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPALOMIR_BUILD_TESTS=OFF -DPALOMIR_COMMIT="$commit" -DPALOMIR_STATIC_ZLIB=OFF >&2
cmake --build "$tree" -j"$jobs" >&2

root=$tree/root
rm -rf "$root"
DESTDIR=$PWD/$root cmake --install "$tree" --strip >&2
doc=$root/usr/share/doc/palomir
gzip -9n "$root"/usr/share/man/man1/*.1
install -m 644 packaging/debian/copyright "$doc/copyright"
# A native package's changelog: this build's entry.
when=$(date -R -u ${SOURCE_DATE_EPOCH:+-d @"$SOURCE_DATE_EPOCH"})
printf 'palomir (%s) unstable; urgency=medium\n\n  * Built from commit %s.\n\n -- %s  %s\n' \
  "$version" "$commit" "$maintainer" "$when" | gzip -9n >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"

# The libraries the programs link, as Debian's packages of them (dpkg-shlibdeps wants a
# debian/control to stand in; an empty one will do).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debian"
: >"$work/debian/control"
binaries=()
for b in "$root"/usr/bin/*; do binaries+=("$PWD/$b"); done
shlibs=$(cd "$work" && dpkg-shlibdeps -O "${binaries[@]}" 2>"$work/shlibdeps.log") || {
  cat "$work/shlibdeps.log" >&2
  exit 1
}
depends=${shlibs#shlibs:Depends=}
depends="$depends, qt6-qpa-plugins"

mkdir -p "$root/DEBIAN"
(cd "$root" && find usr -type f -printf '%P\n' | LC_ALL=C sort | while read -r f; do
  md5sum "usr/$f"
done) >"$root/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s|@MAINTAINER@|$maintainer|" -e "s/@DEPENDS@/$depends/" \
  packaging/debian/control.in >"$root/DEBIAN/control"
find "$root" -type d -exec chmod 755 {} +

mkdir -p dist
deb=dist/palomir_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb.part" >/dev/null
mv -f "$deb.part" "$deb"
echo "$deb"
