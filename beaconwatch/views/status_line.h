// SPDX-License-Identifier: Apache-2.0
// BeaconWatch's status line as a service (systemctl status): the nodes by
// state over every pair, then each problem of the watch itself. A view of
// the node tables like the terminal table and the JSON.
#pragma once

#include <string>
#include <vector>

#include "beaconwatch/judge/lan_pair.h"

namespace beaconwatch {

// The status line names at most this many problems.
inline constexpr size_t kStatusProblemsShown = 4;

// "2 pairs, 57 nodes: 55 alive, 1 late, 1 forgotten; hall-2: LAN B down
// (200 nodes silent on it); plant-a eth2: not capturing: ...; plant-b
// eth3: 12 frames dropped by the kernel; plant-b:
// table full: 40 refused; plant-b: 1 node with frames on the wrong LAN";
// `notes` (a refused reload; the exporters and whether they work, "metrics
// on 127.0.0.1:9662, SNMP connected to /var/agentx/master") come first and
// count as the problems do against the number shown.
std::string WatchStatus(const std::vector<PairView>& pairs, const std::vector<std::string>& notes);

}  // namespace beaconwatch
