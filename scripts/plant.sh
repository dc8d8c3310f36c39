#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fleet on one machine at a large size, with the shipped intervals
# (scrape and evaluation 15 s, the rules' own for:, the routing's own
# group_wait and group_interval): N watchers of M nodes each (default 20 x
# 500; at least 50 x 200 too), each in a network namespace of its own, one
# Prometheus, two clustered Alertmanagers, a receiver. Reports Prometheus'
# series and memory, the series per watcher and per node, the scrapes'
# durations, and the time from a LAN cut to its notification, with the load
# average at the time. Needs root (it builds its own namespaces).
#
#   scripts/plant.sh [BUILD_DIR] [WATCHERS] [NODES] [plant.py options...]
#
# (e.g. --standin-lan-judgement to time a LAN cut on the stand-in rule
# while the tree has no PairLanDown; the report says which rule it timed).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
build=${1:-build}
watchers=${2:-20}
nodes=${3:-500}
shift $(( $# < 3 ? $# : 3 ))
scripts/setup.sh
BEACONCAST_TARGETS="BeaconWatch BeaconCast fleet_nodes" scripts/build.sh "$build" >/dev/null
echo "== $watchers watchers x $nodes nodes, shipped intervals (load average $(cut -d' ' -f1-3 /proc/loadavg))"
exec /usr/bin/python3 tests/plant/plant.py --build "$build" --source . --scenario figures \
  --watchers "$watchers" --nodes "$nodes" --senders 3 --shipped-intervals "$@"
