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
//   expect = 00:15:4e:00:00:01 00:15:4e:00:00:02   # repeatable
//   expect-file = /etc/beaconwatch/hall-b.nodes   # one MAC a line
//
//   [exporters]
//   metrics = 9662              # or 127.0.0.1:9662, [::1]:9662, 0.0.0.0:9662
//   agentx = /var/agentx/master
//
//   [service]
//   state = /var/lib/beaconwatch/nodes.state   # or none
//   forget-after = 1d           # a forgotten node nobody expects leaves; 0: never
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "beaconwatch/exporters/listen_address.h"
#include "beaconwatch/judge/lan_pair.h"

namespace beaconwatch {

inline constexpr size_t kMaxPairs = 32;
inline constexpr size_t kMaxPairNameLength = 32;
// The most nodes a pair may expect, from `expect` and its file together.
inline constexpr size_t kMaxExpected = 10000;
inline constexpr const char* kDefaultStateFile = "/var/lib/beaconwatch/nodes.state";
inline constexpr Micros kDefaultLeaveAfter = 86400 * kSecond;

struct WatchConfig {
  std::vector<PairConfig> pairs;
  bool metrics = false;  // no endpoint unless configured
  ListenAddress metricsAddress;
  std::string agentxSocket;  // empty: no SNMP subagent
  std::string stateFile = kDefaultStateFile;  // empty: none kept
  Micros leaveAfter = kDefaultLeaveAfter;     // forget-after; 0: never
  bool operator==(const WatchConfig&) const = default;
};

struct ConfigResult {
  WatchConfig config;
  std::string error;  // "line 4: ...", empty when the text is sound
};

ConfigResult ParseWatchConfig(std::string_view text);
// An expect-file's text into `macs` (one MAC a line, '#' comments); the
// first fault ("line 3: ...") or "".
std::string ParseExpectFile(std::string_view text, std::vector<Mac>& macs);
// "90s", "30m", "12h", "1d", or plain seconds; "0" is 0.
std::optional<Micros> ParseDuration(std::string_view text);
// An interface name the kernel could know: 1 to 15 bytes, no "/" or blank.
bool IsInterfaceName(std::string_view name);

}  // namespace beaconwatch
