#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo: BeaconCast with two cards in a private pair of network
# namespaces. Card 0 runs PRP and has a gateway that answers ARP, card 1 runs
# HSR without one; card 0's sequence file already holds 41. The sender runs
# for about 7 seconds; the frames are captured on the far end of each card.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
# A line per step, and the build's own progress, until the demo proper
# begins: a first build takes minutes.
echo "== setup: installing what is missing"
scripts/setup.sh
echo "== build: BeaconCast and the frame capture the demo reads, into build/"
BEACONCAST_TARGETS="BeaconCast beacon_capture" scripts/build.sh build
echo "== the demo"

root=$(pwd)
id="bcdemo-$$"
host="$id-h"
peer="$id-p"
work=$(mktemp -d /tmp/beaconcast-demo.XXXXXX)
cleanup() {
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$host"
ip netns add "$peer"
for card in c0 c1; do
  ip -n "$host" link add "$card" type veth peer name "p$card" netns "$peer"
  ip -n "$host" link set "$card" up
  ip -n "$peer" link set "p$card" up
done
# Card 0's gateway: an address of the benchmarking range, only in these namespaces.
ip -n "$host" addr add 198.18.1.2/24 dev c0
ip -n "$peer" addr add 198.18.1.1/24 dev pc0
ip -n "$host" route add default via 198.18.1.1 dev c0

cat > "$work/TandixConfiguration.ini" <<'INI'
[GUID]
PrpCard0=c0
PrpCard1=c1
[Mode]
PrpCard0=prp
PrpCard1=hsr
INI
printf '[SequenceNr]\nSeqNr=41\n' > "$work/TandixSequenceNr0.ini"

echo "== $work/TandixConfiguration.ini"
cat "$work/TandixConfiguration.ini"
echo
echo "== BeaconCast 2 (runs for 7 seconds)"
ip netns exec "$peer" "$root/build/bin/beacon_capture" --seconds 7.5 card0=pc0 card1=pc1 \
  > "$work/frames.txt" 2> "$work/capture.err" &
capture=$!
for _ in $(seq 50); do grep -q ready "$work/capture.err" 2>/dev/null && break; sleep 0.1; done
(cd "$work" && ip netns exec "$host" timeout -s INT 7 "$root/build/bin/BeaconCast" 2) || true
wait "$capture" || true
echo
echo "== frames captured on the far end of each card"
cat "$work/frames.txt"
echo
for n in 0 1; do
  echo "== $work/TandixSequenceNr$n.ini"
  cat "$work/TandixSequenceNr$n.ini"
done
