#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# edits.sh [EDITS]: random one- and two-keystroke edits of a sequence file,
# in place, after each kind of the sender's last write, each followed by the
# start-up's recovery; EDITS per kind (200000 by default). Prints per kind
# the edits, those recovery undid (must be 0), and those that left no
# readable number (whose number the record takes back, by design).
# Exit status 1 when any edit was undone.
set -euo pipefail
cd "$(dirname "$0")/.."
BEACONCAST_TARGETS=ini_edit_check scripts/build.sh build >/dev/null
exec build/bin/ini_edit_check "${1:-200000}"
