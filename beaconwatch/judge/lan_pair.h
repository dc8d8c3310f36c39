// SPDX-License-Identifier: Apache-2.0
// A LAN pair: the one or two interfaces that carry one redundant network
// (the first is LAN A, the second LAN B), and the pair as it stands while
// watched: its node table and the health of its captures. What the views
// and the exporters read of a pair, whatever the program that fills it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "beaconwatch/judge/lan_judge.h"
#include "beaconwatch/judge/node_table.h"

namespace beaconwatch {

struct PairConfig {
  std::string name;
  std::vector<std::string> interfaces;  // one or two
  // Of a pair of one interface, the LAN it is ('A', 'B'); 0: not known.
  // Of two, the first is A, the second B.
  char lan = 0;
  // The nodes the pair expects: `expect`, then the lines of `expect-file`
  // (read with the configuration).
  std::vector<Mac> expect{};
  std::string expectFile{};
  bool operator==(const PairConfig&) const = default;
};

// The watch's own health, per interface.
struct InterfaceHealth {
  std::string name;
  bool capturing = false;
  std::string error;      // why it is not captured
  uint64_t received = 0;  // frames the kernel handed over (pcap_stats) since the capture opened
  uint64_t dropped = 0;   // frames the kernel dropped for lack of room
};

// One watched LAN pair as the views and the exporters see it.
struct PairView {
  std::string name;
  const NodeTable* table = nullptr;
  std::vector<InterfaceHealth> interfaces;
  // Its LANs as judged; nullptr where the program judges none.
  const LanJudge* lans = nullptr;
};

// The pairs as they stand now; called again for every piece.
using PairViews = std::function<std::vector<PairView>()>;

}  // namespace beaconwatch
