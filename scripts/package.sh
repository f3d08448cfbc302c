#!/usr/bin/env bash
# Builds the Debian packages zunacast (the server and its service) and zunacast-desktop (the control
# window) with debhelper, from the packaging in packaging/debian/.
#
#   scripts/package.sh                      build everything in build/ first, then package it
#   scripts/package.sh --no-build           package what build/ already holds
#   options: --build-dir DIR (default build), --output DIR (default DIR/packages),
#            --fast (quick, light compression: for tests)
#
# The packages are made from the build folder (cmake --install), not compiled a second time.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

build_dir=build
output=
build=1
compression=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --build-dir) build_dir=${2:?--build-dir needs a folder}; shift ;;
    --output) output=${2:?--output needs a folder}; shift ;;
    --fast) compression=(-Zgzip -z1) ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
build_dir=$(realpath -m "$build_dir")
output=$(realpath -m "${output:-$build_dir/packages}")

if [ "$build" = 1 ]; then
  [ "$build_dir" = "$checkout/build" ] || { echo "package: --build-dir goes with --no-build" >&2; exit 2; }
  ./scripts/build.sh
fi
for program in zunacast zunacast-desktop; do
  [ -x "$build_dir/$program" ] || { echo "package: $build_dir/$program is missing; build first" >&2; exit 1; }
done

# 3.1.0 with milestone b1 becomes 3.1.0~b1, which sorts before the final 3.1.0.
version_field() { sed -n "s/.*$1 = \"\\([^\"]*\\)\".*/\\1/p" src/core/Version.h; }
version=$(version_field kNumber)
milestone=$(version_field kMilestone)
[ -n "$version" ] || { echo "package: no version in src/core/Version.h" >&2; exit 1; }
[ -z "$milestone" ] || version="$version~$milestone"

work=$(mktemp -d "${TMPDIR:-/tmp}/zunacast-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
source_dir="$work/zunacast-$version"
mkdir -p "$source_dir"
cp -r packaging/debian "$source_dir/debian"

# The date of the last commit keeps the package the same when nothing changed.
stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
cat >"$source_dir/debian/changelog" <<CHANGELOG
zunacast ($version) unstable; urgency=medium

  * Built from the checkout at $(git rev-parse --short HEAD 2>/dev/null || echo "an unknown commit").

 -- Zunacast maintainers <maintainers@zunacast.example>  $(date -R -u -d "@$stamp")
CHANGELOG

(cd "$source_dir" &&
  SOURCE_DATE_EPOCH=$stamp ZUNA_BUILD_DIR="$build_dir" ZUNA_DEB_COMPRESSION="${compression[*]}" \
    dpkg-buildpackage --build=binary --no-sign >"$work/build.log" 2>&1) || {
  tail -40 "$work/build.log" >&2
  echo "package: dpkg-buildpackage failed" >&2
  exit 1
}

mkdir -p "$output"
for deb in "$work"/*.deb; do
  cp "$deb" "$output/"
  echo "$output/$(basename "$deb")"
done
