#!/usr/bin/env bash
# Checks a package that scripts/package.sh built, without installing it or the network:
# the files it holds, lintian (no errors), and the programs run from its tree unpacked into a
# temporary folder (--version, a conversion of the example study, the manual pages, the
# completion, the window starting on Qt's offscreen platform).
#   check-package.sh DEB
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:?Usage: check-package.sh DEB}
fail() { echo "check-package: $*" >&2; exit 1; }

expected=(
  usr/bin/palomir
  usr/bin/palomir-convert
  usr/share/applications/palomir.desktop
  usr/share/bash-completion/completions/palomir-convert
  usr/share/doc/palomir/README.md
  usr/share/doc/palomir/changelog.gz
  usr/share/doc/palomir/copyright
  usr/share/icons/hicolor/scalable/apps/palomir.svg
  usr/share/man/man1/palomir-convert.1.gz
  usr/share/man/man1/palomir.1.gz
  usr/share/palomir/slurm/convert-archive.sh
)
listed=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | LC_ALL=C sort)
diff <(printf '%s\n' "${expected[@]}") <(printf '%s\n' "$listed") ||
  fail "the package holds other files than these (< expected, > found)"
echo "The package holds the ${#expected[@]} files it should."

# Errors fail the check; the rest is shown. (lintian warns when run as root; that says nothing
# about the package.)
report=$(lintian --info --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[[ -n $report ]] && echo "$report"
if grep -q '^E: ' <<<"$report"; then fail "lintian reports errors"; fi
echo "lintian: no errors."

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg -x "$deb" "$tree/root"
bin=$tree/root/usr/bin
version=$(dpkg-deb -f "$deb" Version)
"$bin/palomir-convert" --version | grep -qx "palomir-convert $version (commit [0-9a-f-]*\(dirty\)\{0,1\})\|palomir-convert $version (commit unknown)" ||
  fail "unexpected --version: $("$bin/palomir-convert" --version)"
"$bin/palomir-convert" --version

mkdir "$tree/out"
"$bin/palomir-convert" examples/series/2 "$tree/out/dwi.nii.gz" >"$tree/printed"
for f in dwi.nii.gz dwi.json dwi.bval dwi.bvec; do
  [[ -s $tree/out/$f ]] || fail "the example conversion did not write $f"
done
echo "The example diffusion series converts: $(cat "$tree/printed")"

for page in palomir-convert palomir; do
  warnings=$(zcat "$tree/root/usr/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
  [[ -z $warnings ]] || fail "the manual page of $page: $warnings"
done
MANPATH=$tree/root/usr/share/man man -P cat palomir-convert 2>/dev/null | grep -q -- '--orient FRAME' ||
  fail "man palomir-convert does not show --orient"
echo "The manual pages render without warnings."

completion=$tree/root/usr/share/bash-completion/completions/palomir-convert
offered=$(bash -c 'source "$1"; COMP_WORDS=(palomir-convert --o); COMP_CWORD=1; _palomir_convert
  printf "%s\n" "${COMPREPLY[@]}"' bash "$completion")
[[ $offered == --orient ]] || fail "palomir-convert --o<TAB> offers '$offered'"
echo "palomir-convert --o<TAB> completes to --orient."

# The window starts (and would run until closed): still running after three seconds.
status=0
XDG_CONFIG_HOME=$tree/config QT_QPA_PLATFORM=offscreen timeout 3 "$bin/palomir" >/dev/null 2>&1 || status=$?
[[ $status == 124 ]] || fail "palomir ended with status $status instead of running"
echo "palomir starts."
