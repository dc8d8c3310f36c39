#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cuts.sh [SAMPLES]: every state a power cut can leave a sequence file in
# while the store rewrites it in place (each changed sector old, new, zeroed
# or garbage, at the old length or the new), the number's digits at every
# position across a sector boundary, in UTF-8, CR LF, UTF-16LE/BE and
# Latin-1, for growing, same-length and wrapping writes; each followed by
# the start-up's recovery. Every combination where a write changes up to
# four sectors, SAMPLES of them beyond (1024 by default). Prints per
# encoding and write the states and those after which the start-up would
# continue behind the write's older number (must be 0); exit status 1 if any.
set -euo pipefail
cd "$(dirname "$0")/.."
BEACONCAST_TARGETS=ini_cut_check scripts/build.sh build >/dev/null
exec build/bin/ini_cut_check "${1:-1024}"
