#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# build.sh [DIR [cmake options...]]: configures and builds into DIR (build),
# with warnings as errors; only the targets named in BEACONCAST_TARGETS when it is set.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBEACONCAST_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${BEACONCAST_TARGETS:+--target $BEACONCAST_TARGETS}
