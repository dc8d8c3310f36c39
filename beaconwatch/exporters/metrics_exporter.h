// SPDX-License-Identifier: Apache-2.0
// The node tables in Prometheus' text exposition format: a view of the
// tables, beside the terminal table and the JSON report. A scrape is
// rendered in pieces, node by node, so that a large table never stands in
// memory as text and the capture goes on between the pieces; each piece
// looks the nodes up afresh, so a node that left the table meanwhile is
// left out and one that came is in the next scrape.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "beaconwatch/judge/node_table.h"

namespace beaconwatch {

// The watch's own health, per interface.
struct InterfaceHealth {
  std::string name;
  bool capturing = false;
  std::string error;      // why it is not captured
  uint64_t received = 0;  // frames the kernel handed over (pcap_stats) since the capture opened
  uint64_t dropped = 0;   // frames the kernel dropped for lack of room
};

// One watched LAN pair as the exporters see it.
struct PairView {
  std::string name;
  const NodeTable* table = nullptr;
  std::vector<InterfaceHealth> interfaces;
};

// The pairs as they stand now; called again for every piece.
using PairViews = std::function<std::vector<PairView>()>;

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
