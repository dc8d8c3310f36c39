#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# package.sh [OUTDIR]: builds the Debian packages (beaconcast, libboardctl1,
# libboardctl-dev and their debug symbols) with dpkg-buildpackage, from a copy
# of the source tree in OUTDIR/source, into OUTDIR (default build-deb).
# Installs the build dependencies first when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! command -v dpkg-checkbuilddeps >/dev/null || ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  echo "Installing the build dependencies"
  . scripts/apt-locks.sh
  retry_locked $sudo apt-get -o DPkg::Lock::Timeout=$apt_lock_wait update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=$apt_lock_wait build-dep -y -qq ./ >/dev/null
fi

# A copy of the tree as it is, without build directories, so that the
# package build leaves the working tree alone.
rm -rf "$out/source" "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
mkdir -p "$out/source"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | xargs -0 -r ls -d 2>/dev/null |
    tar -cf - -T - | tar -C "$out/source" -xf -
else
  tar --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$out/source" -xf -
fi

cd "$out/source"
DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log"; echo "package build failed: $out/build.log"; exit 1; }
ls "$out"/*.deb
