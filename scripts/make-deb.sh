#!/usr/bin/env bash
# Builds the Debian packages into OUT_DIR: a copy of the source tree there
# (without the build folders), dpkg-buildpackage without signing (its build
# folder obj-*/ and the .deb files stay inside OUT_DIR), then lintian, which
# fails the build on an error and shows its warnings.
#
# usage: make-deb.sh OUT_DIR [JOBS]
set -euo pipefail
out=$1
jobs=${2:-$(nproc)}
src=$(pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
tree=$out/getanc-$version

rm -rf "$out"
mkdir -p "$tree"
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=__pycache__ \
    --exclude=./debian/tmp --exclude=./debian/.debhelper -cf - . | tar -C "$tree" -xf -

echo "make deb: building the packages in $out (log: $out/build.log)"
if ! (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) > "$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log" >&2
    echo "make deb: dpkg-buildpackage failed; see $out/build.log" >&2
    exit 1
fi
changes=$(ls "$out"/getanc_"$version"_*.changes)
lintian --fail-on error --info "$changes" | tee "$out/lintian.log"
ls "$out"/*.deb
