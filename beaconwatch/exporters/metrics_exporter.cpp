// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/exporters/metrics_exporter.h"

#include <cstdio>

namespace beaconwatch {
namespace {

// Escapes a label value for the Prometheus text format: backslash, double quote and newline are
// escaped, and every other byte is copied. For example, a"b becomes a\"b.
void Escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// `first` marks the label right after '{'. Every other label is preceded by a comma.
void Label(std::string& out, const char* name, std::string_view value, bool first = false) {
  if (!first) out += ',';
  out += name;
  out += "=\"";
  Escaped(out, value);
  out += '"';
}

// Writes a family's HELP and TYPE lines. Next writes them once per family, before its first
// sample.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Seconds, to the millisecond.
std::string Seconds(Micros micros) {
  // Whole seconds, then the remainder truncated to milliseconds. For example, 12,345,678 µs gives
  // "12.345".
  char text[32];
  snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(micros / kSecond),
           static_cast<long long>(micros % kSecond / 1000));
  return text;
}

// name{pair="p",node="m"[,lan="l"]} value
void Sample(std::string& out, const char* name, const std::string& pair, const std::string& node,
            const std::string* lan, const std::string& value) {
  // `value` is written as given, already formatted by the caller.
  out += name;
  out += '{';
  Label(out, "pair", pair, true);
  Label(out, "node", node);
  if (lan != nullptr) Label(out, "lan", *lan);
  out += "} ";
  out += value;
  out += '\n';
}

// One metric family over the nodes of every pair. Next walks the array in order and calls `render`
// once per shown node.
struct NodeFamily {
  const char* name;
  const char* type;
  const char* help;
  // Of a missing node (expected, never heard) only its state and whether
  // it is expected are known.
  bool ofMissing;
  // Appends this family's lines for one node. It may append nothing, as the expected family does
  // for a pair that names no expected nodes.
  void (*render)(std::string& out, const char* name, const std::string& pair, const NodeTable& table,
                 const Node& node);
};

// One sample per LAN the node was heard on, labelled with the table's name for that LAN. A node
// with no LanStats yields no sample here.
template <typename Value>
void PerLan(std::string& out, const char* name, const std::string& pair, const NodeTable& table, const Node& node,
            Value value) {
  const std::string mac = MacText(node.mac);
  for (const LanStats& lan : node.lans) {
    const std::string lanName = table.LanName(lan.key);
    Sample(out, name, pair, mac, &lanName, value(lan));
  }
}

// Output follows this array's order. Next reads entry `family_ - 1`, so cursor 1 is node_info.
// Adding an entry moves kMalformedFamily along by itself.
const NodeFamily kNodeFamilies[] = {
    {"beaconwatch_node_info", "gauge", "A node in the table, with its type (DANP, DANH, RedBox-PRP, VDAN-HSR, ...).",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable&, const Node& node) {
       out += name;
       out += '{';
       Label(out, "pair", pair, true);
       Label(out, "node", MacText(node.mac));
       Label(out, "type", NodeType(node));
       out += "} 1\n";
     }},
    {"beaconwatch_node_state", "gauge",
     "1 for the node's state: alive, late (no frame for twice its interval), forgotten (kept until it leaves "
     "the table) or missing (expected, and not heard since the watch started).",
     true,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable&, const Node& node) {
       out += name;
       out += '{';
       Label(out, "pair", pair, true);
       Label(out, "node", MacText(node.mac));
       Label(out, "state", StateName(node.state));
       out += "} 1\n";
     }},
    {"beaconwatch_node_expected", "gauge",
     "1 for a node its pair expects (expect), 0 for one it does not; only for pairs that name the nodes they "
     "expect.",
     true,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable& table, const Node& node) {
       // For a pair without expected nodes, this family shows only its HELP and TYPE lines.
       if (!table.expects()) return;
       Sample(out, name, pair, MacText(node.mac), nullptr, node.expectedNode ? "1" : "0");
     }},
    {"beaconwatch_node_last_seen_timestamp_seconds", "gauge", "When the node's last frame came on this LAN.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable& table, const Node& node) {
       PerLan(out, name, pair, table, node, [](const LanStats& lan) { return Seconds(lan.last); });
     }},
    {"beaconwatch_node_frames_total", "counter", "Supervision frames of the node heard on this LAN.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable& table, const Node& node) {
       PerLan(out, name, pair, table, node, [](const LanStats& lan) { return std::to_string(lan.frames); });
     }},
    {"beaconwatch_node_sequence_missed_total", "counter",
     "Sequence numbers the node sent that this LAN did not carry (judged on the two LANs of its pair).",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable& table, const Node& node) {
       PerLan(out, name, pair, table, node, [](const LanStats& lan) { return std::to_string(lan.missed); });
     }},
    {"beaconwatch_node_sequence_heard_total", "counter",
     "Sequence numbers of the node by the LANs that carried them: both, A only or B only.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable&, const Node& node) {
       const std::string mac = MacText(node.mac);
       // Three samples per node, told apart by the `heard` label and carrying no `lan` label.
       const std::pair<const char*, uint64_t> heard[] = {
           {"both", node.heardBoth}, {"a_only", node.heardAOnly}, {"b_only", node.heardBOnly}};
       for (const auto& [which, count] : heard) {
         out += name;
         out += '{';
         Label(out, "pair", pair, true);
         Label(out, "node", mac);
         Label(out, "heard", which);
         out += "} " + std::to_string(count) + "\n";
       }
     }},
    {"beaconwatch_node_sequence_lost_total", "counter",
     "Sequence numbers of the node carried by neither of its two LANs: lost, redundancy could not mend it.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable&, const Node& node) {
       Sample(out, name, pair, MacText(node.mac), nullptr, std::to_string(node.lostBoth));
     }},
    {"beaconwatch_node_sequence_missed_one_lan_total", "counter",
     "Sequence numbers of the node carried by only one of its two LANs: the redundancy held; a LAN problem.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable&, const Node& node) {
       Sample(out, name, pair, MacText(node.mac), nullptr, std::to_string(node.missedOne));
     }},
    {"beaconwatch_node_sequence_missed_unknown_total", "counter",
     "Sequence numbers missing on the only LAN the node is heard on; whether another LAN carried them is unknown.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable&, const Node& node) {
       Sample(out, name, pair, MacText(node.mac), nullptr, std::to_string(node.missedUnknown));
     }},
    {"beaconwatch_node_sequence_repeats_total", "counter", "The same sequence number twice on this LAN.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable& table, const Node& node) {
       PerLan(out, name, pair, table, node, [](const LanStats& lan) { return std::to_string(lan.repeats); });
     }},
    {"beaconwatch_node_restarts_total", "counter",
     "The node's numbering went back on this LAN: a sender that lost its numbers.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable& table, const Node& node) {
       PerLan(out, name, pair, table, node, [](const LanStats& lan) { return std::to_string(lan.restarts); });
     }},
    {"beaconwatch_node_renumberings_total", "counter",
     "The node's numbering jumped forward further than the time allows.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable&, const Node& node) {
       Sample(out, name, pair, MacText(node.mac), nullptr, std::to_string(node.renumberings));
     }},
    {"beaconwatch_node_conflicts_total", "counter", "Times two senders were found claiming the node on one LAN.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable&, const Node& node) {
       Sample(out, name, pair, MacText(node.mac), nullptr, std::to_string(node.conflicts));
     }},
    {"beaconwatch_node_wrong_lan_frames_total", "counter",
     "PRP frames of the node that came in on this LAN while their trailer named the other LAN: a port on the "
     "wrong LAN, or both ports on one. Counted on the LAN they came in on.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable& table, const Node& node) {
       PerLan(out, name, pair, table, node, [](const LanStats& lan) { return std::to_string(lan.wrongLan); });
     }},
    {"beaconwatch_node_duplicate_frames_total", "counter",
     "Exact copies of a frame of the node heard again on this LAN within 250 ms (a mirror port fed twice): "
     "counted here only, not in frames_total, never as an interval or a repeat.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable& table, const Node& node) {
       PerLan(out, name, pair, table, node, [](const LanStats& lan) { return std::to_string(lan.duplicates); });
     }},
    {"beaconwatch_node_sequence_not_captured_total", "counter",
     "Sequence numbers of the node this LAN did not carry that fell where its capture recorded drops: lost by "
     "the capture rather than the LAN, as far as can be told; not in sequence_missed_total.",
     false,
     [](std::string& out, const char* name, const std::string& pair, const NodeTable& table, const Node& node) {
       PerLan(out, name, pair, table, node, [](const LanStats& lan) { return std::to_string(lan.notCaptured); });
     }},
};
// With the 17 entries above, kMalformedFamily is 18. Next's cursor then runs 0 for the header
// families, 1 to 17 for node families, 18 for malformed sources, and 19 for finished.
constexpr size_t kNodeFamilyCount = sizeof kNodeFamilies / sizeof kNodeFamilies[0];
// After the node families, the sources of malformed frames.
constexpr size_t kMalformedFamily = 1 + kNodeFamilyCount;
constexpr const char* kMalformedName = "beaconwatch_malformed_frames_total";

// A family of one figure of a pair's table or of each of its interfaces.
template <typename Of>
struct Figure {
  // Name, type and help form the HELP and TYPE lines. `value` reads the one figure for each
  // sample.
  const char* name;
  const char* type;
  const char* help;
  uint64_t (*value)(const Of&);
};

// Linear search by name. Null when a pair in the key snapshot is absent from the current views;
// Next then skips that pair.
const PairView* FindPair(const std::vector<PairView>& views, const std::string& name) {
  for (const PairView& view : views) {
    if (view.name == name) return &view;
  }
  return nullptr;
}

// Each LAN of a pair the program judges as a whole: whether it is judged,
// and while it is, whether it is up. A pair that cannot be judged (one
// interface) has neither.
void LanFamilies(std::string& out, const std::vector<PairView>& views) {
  // Writes one sample per LAN letter A and B of each pair whose LAN view exists and is judged.
  // `value` returns null to leave a LAN's sample out.
  const auto each = [&](const char* name, const auto& value) {
    for (const PairView& view : views) {
      if (view.lans == nullptr || !view.lans->judged()) continue;
      for (const char letter : {'A', 'B'}) {
        const LanState state = view.lans->verdict(letter).state;
        const char* sample = value(state);
        if (sample == nullptr) continue;
        out += name;
        out += '{';
        Label(out, "pair", view.name, true);
        Label(out, "lan", std::string_view(&letter, 1));
        out += "} ";
        out += sample;
        out += '\n';
      }
    }
  };
  Family(out, "beaconwatch_lan_judged", "gauge",
         "1 while the LAN of the pair is judged as a whole; 0 while it cannot be: too few nodes, its interface not "
         "captured, or the watch started less than the judgement's window ago.");
  // `0` appears only for a letter whose state is Unknown inside a pair that is judged. Unjudged
  // pairs give no sample at all.
  each("beaconwatch_lan_judged", [](LanState state) { return state == LanState::Unknown ? "0" : "1"; });
  Family(out, "beaconwatch_lan_up", "gauge",
         "1 while the LAN of the pair carries its nodes, 0 while it is down (its nodes silent on it and heard on "
         "the other LAN, or none heard on it); no sample while it is not judged.");
  // Unknown gives no sample, Up gives 1, and every other state gives 0.
  each("beaconwatch_lan_up", [](LanState state) -> const char* {
    return state == LanState::Unknown ? nullptr : state == LanState::Up ? "1" : "0";
  });
}

}  // namespace

// Takes a snapshot of each pair's node MACs and malformed sources once. A scrape spread over many
// Next calls then walks a fixed list while the tables change; rows that have since left are
// skipped when Find or MalformedFrom returns null.
MetricsScrape::MetricsScrape(PairViews views) : views_(std::move(views)) {
  for (const PairView& view : views_()) {
    PairKeys keys{view.name, {}, {}};
    for (const Node* node : view.table->Rows()) keys.nodes.push_back(node->mac);
    for (const MalformedSource* source : view.table->MalformedSources()) keys.malformed.push_back(source->source);
    keys_.push_back(std::move(keys));
  }
}

// Families of one sample per pair or per interface, written whole in the first Next call, however
// large the budget.
void MetricsScrape::Header(std::string& out, const std::vector<PairView>& views) {
  Family(out, "beaconwatch_nodes", "gauge", "Nodes in the table by state; a forgotten node counts until it leaves.");
  for (const PairView& view : views) {
    // Indexed by NodeState's numeric value; the four slots cover the four states named in the help
    // text. Only snapshot nodes still in the table are counted, so the totals describe the same
    // rows the node families list.
    uint64_t counts[4] = {0, 0, 0, 0};
    for (const PairKeys& keys : keys_) {
      if (keys.name != view.name) continue;
      for (const Mac& mac : keys.nodes) {
        if (const Node* node = view.table->Find(mac)) ++counts[static_cast<size_t>(node->state)];
      }
    }
    for (size_t state = 0; state < 4; ++state) {
      out += "beaconwatch_nodes{";
      Label(out, "pair", view.name, true);
      Label(out, "state", StateName(static_cast<NodeState>(state)));
      out += "} " + std::to_string(counts[state]) + "\n";
    }
  }
  // Static, built on the first call. Each figure gives one sample per pair, read from that pair's
  // table.
  static const Figure<NodeTable> kTable[] = {
      {"beaconwatch_nodes_evicted_total", "counter",
       "Forgotten nodes that left the table to make room for new ones (--max-nodes).",
       [](const NodeTable& t) { return t.evicted(); }},
      {"beaconwatch_nodes_left_total", "counter",
       "Nodes that left the table otherwise: forgotten and expected by nobody for the leave time (forget-after), "
       "no longer expected, or retired (--retire).",
       [](const NodeTable& t) { return t.left(); }},
      {"beaconwatch_table_capacity_nodes", "gauge", "The most nodes the table holds (--max-nodes).",
       [](const NodeTable& t) -> uint64_t { return t.capacity(); }},
      {"beaconwatch_table_full", "gauge",
       "1 while the table is full: a newcomer found no room and no forgotten node to make it; 0 once there is room.",
       [](const NodeTable& t) -> uint64_t { return t.full() ? 1 : 0; }},
      {"beaconwatch_table_refused_nodes_total", "counter",
       "Newcomers refused because the table was full: they are not watched until there is room.",
       [](const NodeTable& t) { return t.refused(); }},
  };
  for (const Figure<NodeTable>& family : kTable) {
    Family(out, family.name, family.type, family.help);
    for (const PairView& view : views) {
      out += family.name;
      out += '{';
      Label(out, "pair", view.name, true);
      out += "} " + std::to_string(family.value(*view.table)) + "\n";
    }
  }
  LanFamilies(out, views);
  // One sample per pair and captured interface, labelled with both.
  static const Figure<InterfaceHealth> kHealth[] = {
      {"beaconwatch_interface_capturing", "gauge", "1 while the interface is captured, 0 while it cannot be.",
       [](const InterfaceHealth& i) -> uint64_t { return i.capturing ? 1 : 0; }},
      {"beaconwatch_interface_received_frames_total", "counter",
       "Supervision frames the kernel handed over since the capture opened.",
       [](const InterfaceHealth& i) { return i.received; }},
      {"beaconwatch_interface_dropped_frames_total", "counter",
       "Frames the kernel dropped for lack of room in the capture buffer since the capture opened.",
       [](const InterfaceHealth& i) { return i.dropped; }},
  };
  for (const Figure<InterfaceHealth>& health : kHealth) {
    Family(out, health.name, health.type, health.help);
    for (const PairView& view : views) {
      for (const InterfaceHealth& interface : view.interfaces) {
        out += health.name;
        out += '{';
        Label(out, "pair", view.name, true);
        Label(out, "interface", interface.name);
        out += "} " + std::to_string(health.value(interface)) + "\n";
      }
    }
  }
}

// A resumable walk. `family_`, `pair_` and `row_` persist between calls. Each call appends until
// the appended size reaches `budget`, so output can pass it by one step: the header block, one
// family header, or a batch of up to 64 rows. Returns false only on the call after the one that
// finished.
bool MetricsScrape::Next(std::string& out, size_t budget) {
  if (done_) return false;
  const size_t start = out.size();
  // Fresh views on every call. Pointers into them are used only within this call.
  const std::vector<PairView> views = views_();
  // The budget is checked before each step, never inside one.
  while (out.size() - start < budget) {
    if (family_ == 0) {
      Header(out, views);
      family_ = 1;
      continue;
    }
    if (family_ > kMalformedFamily) {
      done_ = true;
      break;
    }
    const bool malformed = family_ == kMalformedFamily;
    const NodeFamily* family = malformed ? nullptr : &kNodeFamilies[family_ - 1];
    // HELP and TYPE only when the cursor stands at the family's first pair and first row. Resuming
    // in mid-family after a batch does not repeat them. A family is headed even when no pair has
    // rows.
    if (pair_ == 0 && row_ == 0) {
      if (malformed) {
        Family(out, kMalformedName, "counter", "Frames from this source that claim to be supervision frames but are not sound.");
      } else {
        Family(out, family->name, family->type, family->help);
      }
    }
    // Every pair is done for this family: move to the next family and reset both cursors.
    if (pair_ >= keys_.size()) {
      ++family_;
      pair_ = 0;
      row_ = 0;
      continue;
    }
    const PairKeys& keys = keys_[pair_];
    const std::vector<Mac>& rows = malformed ? keys.malformed : keys.nodes;
    const PairView* view = FindPair(views, keys.name);
    // Rows in small batches between checks of the budget.
    for (size_t batch = 0; batch < 64 && row_ < rows.size() && view != nullptr; ++batch, ++row_) {
      if (malformed) {
        if (const MalformedSource* source = view->table->MalformedFrom(rows[row_])) {
          Sample(out, kMalformedName, keys.name, MacText(source->source), nullptr, std::to_string(source->frames));
        }
      } else if (const Node* node = view->table->Find(rows[row_]);
                 node != nullptr && (family->ofMissing || node->state != NodeState::Missing)) {
        // Missing nodes reach only families with `ofMissing` set, since only their state and
        // expectation are known.
        family->render(out, family->name, keys.name, *view->table, *node);
      }
    }
    // The pair advances only once its rows are exhausted, or when it has no view. Otherwise `row_`
    // is kept for the next loop pass or the next call.
    if (view == nullptr || row_ >= rows.size()) {
      ++pair_;
      row_ = 0;
    }
  }
  // True on the finishing call as long as it appended text, so the caller still takes that last
  // piece.
  return out.size() > start || !done_;
}

// The whole scrape in one string, appended in 64 KiB budgets until Next reports the end.
std::string MetricsText(const PairViews& views) {
  MetricsScrape scrape(views);
  std::string out;
  // Next appends into `out` itself; the loop needs no body.
  while (scrape.Next(out, 1 << 16)) {
  }
  return out;
}

}  // namespace beaconwatch
