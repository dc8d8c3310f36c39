#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# build.sh [DIR [cmake options...]]: configures and builds into DIR (build),
# with warnings as errors; only the targets named in BEACONCAST_TARGETS when it is set.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# DIR is taken from the top of the tree; the tree itself is no build directory.
if [ "$(realpath -m "$dir")" = "$(pwd)" ]; then
  echo "build.sh: $dir is the source tree; name a build directory" >&2
  exit 2
fi
# A line per step on standard output, then the build's own progress.
echo "build.sh: configuring $dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBEACONCAST_WERROR=ON "$@" >/dev/null
echo "build.sh: building ${BEACONCAST_TARGETS:-everything} in $dir ($(nproc) jobs)"
cmake --build "$dir" -j"$(nproc)" ${BEACONCAST_TARGETS:+--target $BEACONCAST_TARGETS}
