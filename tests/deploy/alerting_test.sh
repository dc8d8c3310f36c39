#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# alerting_test.sh SOURCE_DIR
# The example rules and Alertmanager configuration, against Debian's
# promtool, amtool and prometheus-alertmanager: the rules are sound and
# fire when they should (promtool test rules), the configuration is sound
# (amtool check-config), and a real Alertmanager run with it in a network
# namespace of this test's own (no cluster, nothing else to reach) holds
# back what an incident implies and what a silence set beforehand for a
# planned switch outage covers, and nothing else.
# Exit 77 (skipped) where a tool is missing or no namespace can be made.
set -euo pipefail
source=$1
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

for tool in promtool amtool prometheus-alertmanager curl python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages prometheus, prometheus-alertmanager, curl, python3)"
done

config="$source/deploy/alertmanager/alertmanager.yml"
if [ "${ALERTING_TEST_IN_NAMESPACE:-}" != 1 ]; then
  echo "-- the rules are sound and fire when they should"
  promtool check rules "$source/deploy/prometheus/beaconwatch-rules.yml" || fail "promtool check rules"
  promtool test rules "$source/tests/deploy/beaconwatch_rules_test.yml" \
    "$source/tests/deploy/beaconwatch_incident_rules_test.yml" || fail "promtool test rules"

  echo "-- the Alertmanager configuration is sound"
  amtool check-config "$config" || fail "amtool check-config"
  # Every alert reaches the one receiver.
  route=$(amtool config routes test --config.file="$config" --verify.receivers=plant-operators \
    alertname=PairLanDown site=hall pair=p2 lan=B) || fail "amtool config routes test: $route"

  # The rest in a network namespace of its own, gone when the test ends.
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net env ALERTING_TEST_IN_NAMESPACE=1 "$0" "$@"
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    exec unshare --user --map-root-user --net env ALERTING_TEST_IN_NAMESPACE=1 "$0" "$@"
  fi
  skip "no network namespace can be made here (needs root or user namespaces)"
fi

ip link set lo up
work=$(mktemp -d /tmp/beaconwatch-alerting.XXXXXX)
url=http://127.0.0.1:9093
prometheus-alertmanager --config.file="$config" --storage.path="$work/data" \
  --web.listen-address=127.0.0.1:9093 --cluster.listen-address= >"$work/alertmanager.log" 2>&1 &
manager=$!
trap 'kill "$manager" 2>/dev/null; wait "$manager" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 600); do
  curl -sf "$url/-/ready" >/dev/null && break
  kill -0 "$manager" 2>/dev/null || fail "alertmanager ended: $(cat "$work/alertmanager.log")"
  sleep 0.1
done
curl -sf "$url/-/ready" >/dev/null || fail "alertmanager not ready in 60 s: $(cat "$work/alertmanager.log")"

echo "-- a planned outage of LAN B's switch of pair p2, silenced beforehand"
silence=$(amtool silence add --alertmanager.url="$url" --duration=2h --author=operator \
  --comment="LAN B switch of p2: firmware update" site=hall pair=p2 lan=B) || fail "amtool silence add"
[ -n "$silence" ] || fail "amtool silence add gave no id"
amtool silence query --alertmanager.url="$url" -q site=hall | grep -qx "$silence" || fail "the silence is not listed"

# What the incidents bring: labels as the rules give them.
add() { amtool alert add --alertmanager.url="$url" "$@" || fail "amtool alert add $*"; }
add PairLanDown site=hall instance=w1:9662 pair=p2 lan=B severity=critical
add NodeSilentOnOneLan site=hall instance=w1:9662 pair=p2 lan=B node=02:00:00:00:00:01 severity=warning
add NodeSilentOnBothLans site=hall instance=w1:9662 pair=p2 node=02:00:00:00:00:02 severity=critical
add PairLanDown site=hall instance=w1:9662 pair=p3 lan=B severity=critical
add NodeSilentOnOneLan site=hall instance=w1:9662 pair=p3 lan=B node=02:00:00:00:00:03 severity=warning
add NodeSilentOnOneLan site=hall instance=w1:9662 pair=p3 lan=A node=02:00:00:00:00:04 severity=warning
add BeaconWatchDown site=yard instance=w2:9662 job=beaconwatch severity=critical
add NodeMissing site=yard instance=w2:9662 pair=p5 node=02:00:00:00:00:05 state=missing severity=critical
add BeaconWatchTableFull site=yard instance=w2:9662 pair=p5 severity=critical
add NodeMissing site=yard instance=w3:9662 pair=p6 node=02:00:00:00:00:06 state=missing severity=critical
add NodeForgotten site=yard instance=w3:9662 pair=p6 node=02:00:00:00:00:07 state=forgotten severity=critical
add NodeSilentOnBothLans site=yard instance=w3:9662 pair=p6 node=02:00:00:00:00:07 severity=critical

# Each alert's state: what holds it back, by alert name, pair, LAN and node.
expected="BeaconWatchDown w2:9662 - - - active
BeaconWatchTableFull w2:9662 p5 - - inhibited
NodeForgotten w3:9662 p6 - 02:00:00:00:00:07 active
NodeMissing w2:9662 p5 - 02:00:00:00:00:05 inhibited
NodeMissing w3:9662 p6 - 02:00:00:00:00:06 active
NodeSilentOnBothLans w1:9662 p2 - 02:00:00:00:00:02 active
NodeSilentOnBothLans w3:9662 p6 - 02:00:00:00:00:07 inhibited
NodeSilentOnOneLan w1:9662 p2 B 02:00:00:00:00:01 silenced
NodeSilentOnOneLan w1:9662 p3 A 02:00:00:00:00:04 active
NodeSilentOnOneLan w1:9662 p3 B 02:00:00:00:00:03 inhibited
PairLanDown w1:9662 p2 B - silenced
PairLanDown w1:9662 p3 B - active"
states() {
  curl -sf "$url/api/v2/alerts" | python3 -c '
import json, sys
for a in json.load(sys.stdin):
    l, s = a["labels"], a["status"]
    state = "silenced" if s["silencedBy"] else "inhibited" if s["inhibitedBy"] else "active"
    print(l["alertname"], l["instance"], l.get("pair", "-"), l.get("lan", "-"), l.get("node", "-"), state)
' | sort
}
for _ in $(seq 1 600); do
  [ "$(states)" = "$expected" ] && break
  sleep 0.1
done
[ "$(states)" = "$expected" ] || fail "the alerts' states differ:"$'\n'"$(diff <(echo "$expected") <(states))"

echo "-- the silence expired: the LAN's alerts speak again"
amtool silence expire --alertmanager.url="$url" "$silence" || fail "amtool silence expire"
for _ in $(seq 1 600); do
  states | grep -qx "PairLanDown w1:9662 p2 B - active" && break
  sleep 0.1
done
states | grep -qx "PairLanDown w1:9662 p2 B - active" || fail "PairLanDown of p2 still held back: $(states)"
states | grep -qx "NodeSilentOnOneLan w1:9662 p2 B 02:00:00:00:00:01 inhibited" ||
  fail "the node of p2 is not inhibited by its LAN down: $(states)"
echo "ok"
