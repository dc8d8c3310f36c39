#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# powercut.sh [powercut options...]: the long power-cut run, at the sender's
# own pace. Needs root (loop devices, mounts, network namespaces).
#
# The sender's working directory is ext4 (4 KiB blocks, default options) on
# a loop device whose backing file is served by powercut_recorder, a FUSE
# file system of ours that records every write and cache flush in order.
# BeaconCast itself runs with 4 cards (seeds 97, 997, 9997, 65532: digit
# growth and the wrap), then with 1 card (seed 65532), every 2 s; its frames
# are captured on the cards' peers. Then the power is cut at random writes
# under four models of the device (prefix, torn, reorder, garbage), each
# crash image mounted (journal replay; e2fsck where that fails, counted
# apart) and every card's number read as the sender's start-up reads it.
#
# Prints per run: bytes and cache flushes reaching the device per
# write-back (median and mean), time per write-back, and per model the cuts
# that left a card behind its last returned write-back or unreadable.
#
#   WRITE_BACKS=120 CUTS=250 scripts/powercut.sh     (the defaults; about 10 minutes)
#   scripts/powercut.sh --seeds 5 --cuts 50          (one run with these options instead)
#
# Exit status: 0 when no cut lost anything, 1 when some did.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
scripts/setup.sh
scripts/build.sh build >/dev/null
write_backs=${WRITE_BACKS:-120}
cuts=${CUTS:-250}

if [ $# -gt 0 ]; then
  exec build/bin/powercut --real-pace "$@"
fi
status=0
build/bin/powercut --real-pace --seeds 97,997,9997,65532 --write-backs "$write_backs" --cuts "$cuts" || status=$?
echo
build/bin/powercut --real-pace --seeds 65532 --write-backs "$write_backs" --cuts "$cuts" --seed 2 || status=$?
exit $status
