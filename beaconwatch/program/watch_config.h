// SPDX-License-Identifier: Apache-2.0
// BeaconWatch's configuration file as a service (/etc/beaconwatch/beaconwatch.conf):
// the LAN pairs it watches, each with a name and its one or two
// interfaces, and the exporters it serves. Pure: text in, settings or the
// first fault with its line out.
//
//   # a comment
//   [pair plant-a]
//   interfaces = eth1 eth2      # LAN A, LAN B
//
//   [pair hall-b]
//   interfaces = eth3
//   lan = B                     # one interface: which LAN it is
//
//   [exporters]
//   metrics = 9662              # or 127.0.0.1:9662, [::1]:9662, 0.0.0.0:9662
//   agentx = /var/agentx/master
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "beaconwatch/exporters/listen_address.h"
#include "beaconwatch/judge/lan_pair.h"

namespace beaconwatch {

inline constexpr size_t kMaxPairs = 32;
inline constexpr size_t kMaxPairNameLength = 32;

struct WatchConfig {
  std::vector<PairConfig> pairs;
  bool metrics = false;  // no endpoint unless configured
  ListenAddress metricsAddress;
  std::string agentxSocket;  // empty: no SNMP subagent
  bool operator==(const WatchConfig&) const = default;
};

struct ConfigResult {
  WatchConfig config;
  std::string error;  // "line 4: ...", empty when the text is sound
};

ConfigResult ParseWatchConfig(std::string_view text);
// An interface name the kernel could know: 1 to 15 bytes, no "/" or blank.
bool IsInterfaceName(std::string_view name);

}  // namespace beaconwatch
