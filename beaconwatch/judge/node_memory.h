// SPDX-License-Identifier: Apache-2.0
// The node tables' memory as text: what a service keeps of its nodes
// across a restart (the state file). Pure: tables' memories in, text out,
// and back, with the reason where the text is no sound memory.
//
//   beaconwatch-nodes 1
//   # pair node tlv role redbox state last-seen lans (LAN/interface/last-seen)
//   plant-a 00:15:4e:00:00:01 20 dan - alive 1765650000.123456 A/eth1/1765650000.123456 B/eth2/1765650000.100000
//   end 1
//
// One node a line; times are wall-clock seconds with their microseconds;
// a LAN's letter is '-' where it is not known. The last line counts the
// nodes, so a file cut short is told from a whole one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "beaconwatch/judge/node_table.h"

namespace beaconwatch {

inline constexpr int kNodeMemoryVersion = 1;
// The longest line a memory holds (a node heard on many LANs is cut to
// the first of them that fit).
inline constexpr size_t kMaxMemoryLine = 1024;

struct PairMemory {
  std::string pair;
  std::vector<RememberedNode> nodes;
  bool operator==(const PairMemory&) const = default;
};

std::string WriteNodeMemory(const std::vector<PairMemory>& pairs);

struct NodeMemoryResult {
  std::vector<PairMemory> pairs;
  std::string error;  // why the text is no sound memory (then no pair is kept); empty when it is
};

// `maxNodes`: the most nodes a sound memory holds (every table's room);
// a longer one is refused whole.
NodeMemoryResult ReadNodeMemory(std::string_view text, size_t maxNodes);

}  // namespace beaconwatch
