// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/views/status_line.h"

#include "beaconwatch/views/report.h"
#include "platform/process/service_status.h"

namespace beaconwatch {

std::string WatchStatus(const std::vector<PairView>& pairs, const std::vector<std::string>& notes) {
  // Indexed by the node's state as a number; the text below reads slot 0 as alive, 1 as late, 2 as
  // forgotten and 3 as missing.
  uint64_t counts[4] = {0, 0, 0, 0};  // by NodeState
  size_t nodes = 0;
  // Notes go in before any pair's problems, so they keep their place at the front of the list.
  std::vector<std::string> problems = notes;
  for (const PairView& pair : pairs) {
    size_t wrongLan = 0;  // nodes with frames on the wrong LAN
    for (const Node* node : pair.table->Rows()) {
      ++counts[static_cast<size_t>(node->state)];
      // Counts nodes, not frames: a node with any number of wrong-LAN frames adds one.
      if (node->wrongLan() != 0) ++wrongLan;
    }
    nodes += pair.table->size();
    // A pair without a judge, or one not yet judged, reports no LAN problem here.
    if (pair.lans != nullptr && pair.lans->judged()) {
      const bool ring = RingPair(*pair.table);
      for (const char letter : {'A', 'B'}) {
        const LanVerdict& verdict = pair.lans->verdict(letter);
        if (verdict.state != LanState::Down) continue;
        // For example, with heard 0 and silent 0 this gives "hall-2: LAN B down (no node heard on
        // it)"; on a ring pair with 12 silent nodes it gives "hall-2: ring broken on B's side (12
        // nodes silent on it)".
        problems.push_back(pair.name + (ring ? ": ring broken on " + std::string(1, letter) + "'s side"
                                             : ": LAN " + std::string(1, letter) + " down") +
                           (verdict.heard == 0 && verdict.silent == 0
                                ? " (no node heard on it)"
                                : " (" + std::to_string(verdict.silent) + " nodes silent on it)"));
      }
    }
    for (const InterfaceHealth& interface : pair.interfaces) {
      const std::string where = pair.name + " " + interface.name + ": ";
      // An interface that is not capturing reports only that, even if it also has dropped frames.
      if (!interface.capturing) {
        problems.push_back(where + "not capturing" + (interface.error.empty() ? "" : ": " + interface.error));
      } else if (interface.dropped > 0) {
        problems.push_back(where + std::to_string(interface.dropped) + " frames dropped by the kernel");
      }
    }
    if (pair.table->full()) {
      problems.push_back(pair.name + ": table full: " + std::to_string(pair.table->refused()) + " refused");
    }
    if (wrongLan > 0) {
      problems.push_back(pair.name + ": " + std::to_string(wrongLan) + (wrongLan == 1 ? " node" : " nodes") +
                         " with frames on the wrong LAN");
    }
  }
  std::string status;
  if (pairs.empty()) {
    status = "watching no LAN pair (none configured)";
  } else {
    status = std::to_string(pairs.size()) + (pairs.size() == 1 ? " pair, " : " pairs, ") + std::to_string(nodes) +
             (nodes == 1 ? " node: " : " nodes: ") + std::to_string(counts[0]) + " alive, " +
             std::to_string(counts[1]) + " late, " + std::to_string(counts[2]) + " forgotten";
    // "missing" appears only when nonzero, while the other three states always show, even at 0.
    if (counts[3] > 0) status += ", " + std::to_string(counts[3]) + " missing";
  }
  platform::AppendStatusProblems(status, problems, kStatusProblemsShown);
  return platform::ServiceStatusLine(status);
}

}  // namespace beaconwatch
