// SPDX-License-Identifier: Apache-2.0
// Room beaconwatch/exporters/: the SNMP subagent and Prometheus' exposition
// with its endpoint. Uses judge and wire.
//
// The node tables in Prometheus' text exposition format: a view of the
// tables, beside the terminal table and the JSON report. A scrape is
// rendered in pieces, node by node, so that a large table never stands in
// memory as text and the capture goes on between the pieces; each piece
// looks the nodes up afresh, so a node that left the table meanwhile is
// left out and one that came is in the next scrape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "beaconwatch/judge/lan_pair.h"

namespace beaconwatch {

class MetricsScrape {
 public:
  explicit MetricsScrape(PairViews views);
  // Appends the next piece (at least `budget` bytes unless the end comes
  // first) to `out`; false once everything was written.
  bool Next(std::string& out, size_t budget);

 private:
  struct PairKeys {
    std::string name;
    std::vector<Mac> nodes;      // ordered by MAC
    std::vector<Mac> malformed;  // sources of malformed frames, ordered
  };
  void Header(std::string& out, const std::vector<PairView>& views);

  PairViews views_;
  std::vector<PairKeys> keys_;
  size_t family_ = 0;  // 0: the header families; then one per node family
  size_t pair_ = 0;
  size_t row_ = 0;
  bool done_ = false;
};

// The whole exposition at once (tests, small tables).
std::string MetricsText(const PairViews& views);

}  // namespace beaconwatch
