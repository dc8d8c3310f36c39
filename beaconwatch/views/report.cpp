// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/views/report.h"

#include <cstdio>
#include <cstring>

#include "wire/supervision.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace beaconwatch {
namespace {

using nlohmann::json;

double Seconds(Micros time) { return static_cast<double>(time) / 1e6; }

// "0.4s", "12s", "7m", "3h", "9d": at most 4 columns.
std::string ShortDuration(Micros span) {
  const double s = Seconds(span < 0 ? 0 : span);
  char text[32];
  if (s < 9.95) {
    snprintf(text, sizeof text, "%.1fs", s);
  } else if (s < 599.5) {
    snprintf(text, sizeof text, "%.0fs", s);
  } else if (s < 35970) {
    snprintf(text, sizeof text, "%.0fm", s / 60);
  } else if (s < 863000) {
    snprintf(text, sizeof text, "%.0fh", s / 3600);
  } else {
    snprintf(text, sizeof text, "%.0fd", std::min(s / 86400, 999.0));
  }
  return text;
}

// Mean and largest interval in at most 9 columns: "2.0/2.1s", "30/45s",
// "500/510ms".
std::string IntervalText(Micros mean, Micros largest) {
  if (mean == 0) return "-";
  const double m = Seconds(mean), l = Seconds(largest);
  char text[48];
  if (l < 1) {
    snprintf(text, sizeof text, "%.0f/%.0fms", m * 1000, l * 1000);
  } else if (l < 9.95) {
    snprintf(text, sizeof text, "%.1f/%.1fs", m, l);
  } else if (l < 999.5) {
    snprintf(text, sizeof text, "%.0f/%.0fs", m, l);
  } else {
    snprintf(text, sizeof text, "%s/%s", ShortDuration(mean).c_str(), ShortDuration(largest).c_str());
  }
  return text;
}

// A count in at most `width` columns: 1234567 becomes "1235k".
std::string ShortCount(uint64_t count, int width) {
  char text[24];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(count));
  if (static_cast<int>(strlen(text)) <= width) return text;
  if (width < 3) return "+";
  const char* units = "kMGT";
  double value = static_cast<double>(count);
  for (int u = 0; u < 4; ++u) {
    value /= 1000;
    snprintf(text, sizeof text, "%.0f%c", value, units[u]);
    if (static_cast<int>(strlen(text)) <= width) return text;
  }
  return "many";
}

std::string Fit(std::string text, size_t width) {
  if (text.size() > width) {
    text.resize(width - 1);
    text += '+';
  }
  return text;
}

// A cooked capture keeps no destination: such a frame's is zeros, and null.
json DestinationJson(const Mac& destination) {
  return destination == Mac{} ? json(nullptr) : json(MacText(destination));
}

json Interval(Micros mean, Micros largest) {
  return {{"mean", Seconds(mean)}, {"largest", Seconds(largest)}};
}

json LanJson(const LanStats& lan, const NodeTable& table, Micros now) {
  json out = {{"lan", table.LanName(lan.key)},
              {"frames", lan.frames},
              {"missing", lan.missed},
              {"missed", lan.missed},
              {"repeats", lan.repeats},
              {"restarts", lan.restarts},
              {"interval", Interval(lan.intervals ? lan.intervalSum / static_cast<Micros>(lan.intervals) : 0,
                                    lan.intervalMax)},
              {"age", Seconds(now - lan.last)},
              {"lagging", lan.lagging},
              {"conflict", lan.conflict},
              {"source", MacText(lan.source)},
              {"wrong_lan", lan.wrongLan},
              {"duplicates", lan.duplicates},
              {"not_captured", lan.notCaptured},
              {"ended", lan.ended}};
  if (lan.hasSequence) out["sequence"] = lan.sequence;
  if (lan.wrongLan != 0 && lan.claimed != 0) out["trailer"] = std::string(1, lan.claimed);
  return out;
}

// The node's numbers are its own counter's, or the one counter of a RedBox
// whose own row this is: judged here. A node whose numbers come from its
// RedBox's counter, or whose counter is not yet told, is not judged here.
bool JudgedHere(const Node& node) {
  return node.counter == Counter::Own ||
         (node.counter == Counter::Shared && (node.countedBy == Mac{} || node.countedBy == node.mac));
}

// The source whose one counter numbers a node and its RedBox's other nodes.
Mac CountedBy(const Node& node) { return node.countedBy == Mac{} ? node.mac : node.countedBy; }

std::string_view CounterName(Counter counter) {
  switch (counter) {
    case Counter::Own:
      return "own";
    case Counter::Shared:
      return "shared";
    case Counter::Unsure:
      return "unsure";
  }
  return "?";
}

json NodeJson(const Node& node, const NodeTable& table, Micros now) {
  json out = {{"mac", MacText(node.mac)},
              {"type", NodeType(node)},
              {"tlv", node.nodeTlv},
              {"version", node.version},
              {"destination", DestinationJson(node.destination)},
              {"state", StateName(node.state)},
              {"age", node.state == NodeState::Missing ? json(nullptr) : json(Seconds(now - node.last))},
              {"frames", node.frames()},
              {"missing", node.missing()},
              {"repeats", node.repeats()},
              {"restarts", node.restarts()},
              {"renumberings", node.renumberings},
              {"lost_both", node.lostBoth},
              {"missed_one", node.missedOne},
              {"missed_unknown", node.missedUnknown},
              {"heard_both", node.heardBoth},
              {"heard_a_only", node.heardAOnly},
              {"heard_b_only", node.heardBOnly},
              {"redundancy", node.pairKnown() && JudgedHere(node) ? "judged" : "unknown"},
              {"conflicts", node.conflicts},
              {"wrong_lan", node.wrongLan()},
              {"duplicates", node.duplicates()},
              {"not_captured", node.notCaptured()},
              {"counter", CounterName(node.counter)},
              {"size_flagged", node.sizeFlagged},
              {"cut", node.cutFrames},
              {"interval", Interval(node.meanInterval(), node.largestInterval())}};
  for (int slot = 0; slot < 2; ++slot) {
    if (node.slotLan[slot] >= 0) out[slot == 0 ? "lan_a" : "lan_b"] = table.LanName(node.lans[node.slotLan[slot]].key);
  }
  if (node.hasMacB) out["mac_b"] = MacText(node.macB);
  if (node.hasRedBox) out["redbox"] = MacText(node.redBox);
  if (node.counter == Counter::Shared) out["counted_by"] = MacText(CountedBy(node));
  json interfaces = json::array();
  for (size_t i = 0; i < table.Interfaces().size() && i < 64; ++i) {
    if (node.interfaces & (uint64_t{1} << i)) interfaces.push_back(table.Interfaces()[i]);
  }
  out["interfaces"] = interfaces;
  json lans = json::array();
  for (const auto& lan : node.lans) lans.push_back(LanJson(lan, table, now));
  out["lans"] = lans;
  const MalformedSource* malformed = table.MalformedFrom(node.mac);
  out["malformed"] = malformed != nullptr ? malformed->frames : 0;
  if (table.expects()) out["expected"] = node.expectedNode;
  if (node.remembered) out["remembered"] = true;
  return out;
}

// A Flagged or Cut event's frame: the size check it failed, or how much of
// it the capture keeps.
void FlaggedFields(json& out, const Event& event, const NodeTable& table) {
  const DecodedFrame& f = event.malformed.frame;
  out["node"] = MacText(event.node);
  out["source"] = MacText(event.source);
  out[event.kind == EventKind::Cut ? "interface" : "lan"] = table.LanName(event.lan);
  if (event.kind == EventKind::Cut) {
    out["captured"] = f.length;
    out["detail"] = "the capture keeps only " + std::to_string(f.length) + " bytes of a frame";
    return;
  }
  out["reason"] = f.hsrTagged ? "hsr-size" : "trailer-size";
  out["size"] = f.sizeFound;
  out["expected"] = f.sizeExpected;
  out["detail"] = std::string(f.hsrTagged ? "HSR tag" : "PRP trailer") + " size " + std::to_string(f.sizeFound) +
                  ", frame gives " + std::to_string(f.sizeExpected);
}

}  // namespace

std::string DescribeMalformed(const DecodeResult& r) {
  switch (r.status) {
    case DecodeStatus::Ok:
    case DecodeStatus::NotSupervision:
      break;
    case DecodeStatus::Truncated:
      return "captured only " + std::to_string(r.found) + " bytes of the frame";
    case DecodeStatus::TooShort:
      return r.found != 0 ? "frame ends inside TLV " + std::to_string(r.found) : "frame ends inside the header";
    case DecodeStatus::TrailerSize:
      return "PRP trailer size " + std::to_string(r.found) + ", frame gives " + std::to_string(r.expected);
    case DecodeStatus::UnknownTlv:
      return "unknown TLV " + std::to_string(r.found);
    case DecodeStatus::TlvLength:
      return "TLV " + std::to_string(r.found) + " of length " + std::to_string(r.expected);
    case DecodeStatus::TlvOrder:
      return "TLV " + std::to_string(r.found) + " out of order";
    case DecodeStatus::NoEnd:
      return "no end TLV";
  }
  return std::string(DecodeStatusName(r.status));
}

json EventJson(const Event& event, const NodeTable& table) {
  json out = {{"event", EventName(event.kind)}, {"time", Seconds(event.time)}};
  switch (event.kind) {
    case EventKind::Malformed:
      out["source"] = MacText(event.node);
      out["interface"] = table.LanName(event.lan);
      out["reason"] = DecodeStatusName(event.malformed.status);
      out["detail"] = DescribeMalformed(event.malformed);
      return out;
    case EventKind::Late:
    case EventKind::Forgotten:
      out["node"] = MacText(event.node);
      out["age"] = Seconds(event.behind);
      return out;
    case EventKind::Heard:
      out["node"] = MacText(event.node);
      out["lan"] = table.LanName(event.lan);
      if (event.again) out["again"] = true;
      return out;
    case EventKind::Back:
      out["node"] = MacText(event.node);
      out["lan"] = table.LanName(event.lan);
      return out;
    case EventKind::LanLag:
    case EventKind::LanBack:
      out["node"] = MacText(event.node);
      out["lan"] = table.LanName(event.lan);
      out["behind"] = Seconds(event.behind);
      return out;
    case EventKind::Conflict:
      out["node"] = MacText(event.node);
      out["lan"] = table.LanName(event.lan);
      out["sources"] = {MacText(event.otherSource), MacText(event.source)};
      if (!event.why.empty()) out["reason"] = event.why;
      return out;
    case EventKind::WrongLan:
      out["node"] = MacText(event.node);
      out["lan"] = table.LanName(event.lan);
      out["interface"] = table.InterfaceName(event.interface);
      if (event.claimed != 0) out["trailer"] = std::string(1, event.claimed);
      return out;
    case EventKind::TableFull:
      // Said as it happens: the table as it stands is the table then.
      out["nodes"] = table.size();
      out["capacity"] = table.capacity();
      out["refused"] = event.missing;
      return out;
    case EventKind::LanDown:
    case EventKind::LanUp:
      out["lan"] = std::string(1, event.lan.letter);
      out["interface"] = table.InterfaceName(event.lan.interface);
      out["silent"] = event.missing;
      out["heard"] = event.heard;
      out["heard_other"] = event.heardOther;
      return out;
    case EventKind::NotCaptured:
      out["node"] = MacText(event.node);
      out["lan"] = table.LanName(event.lan);
      out["missing"] = event.missing;
      return out;
    case EventKind::Flagged:
    case EventKind::Cut:
      FlaggedFields(out, event, table);
      return out;
    case EventKind::Lost:
      out["node"] = MacText(event.node);
      out["from"] = event.from;
      out["to"] = event.to;
      out["missing"] = event.missing;
      return out;
    case EventKind::Gap:
      out["missing"] = event.missing;
      [[fallthrough]];
    case EventKind::Repeat:
    case EventKind::Restart:
    case EventKind::Renumbering:
      out["node"] = MacText(event.node);
      out["lan"] = table.LanName(event.lan);
      out["from"] = event.from;
      out["to"] = event.to;
      return out;
  }
  return out;
}

json FrameJson(const DecodedFrame& f, uint64_t number, const std::string& interface, Micros time) {
  json out = {{"event", "frame"},
              {"time", Seconds(time)},
              {"frame", number},
              {"interface", interface},
              {"length", f.length},
              {"destination", DestinationJson(f.destination)},
              {"source", MacText(f.source)},
              {"path", f.supPath},
              {"version", f.supVersion},
              {"mac_a", MacText(f.macA)}};
  json vlans = json::array();
  for (uint8_t i = 0; i < f.vlanCount; ++i) vlans.push_back(f.vlanIds[i]);
  out["vlan"] = vlans;
  if (f.hsrTagged) {
    out["hsr"] = {{"path", f.hsrPath}, {"netid", f.hsrPath >> 1}, {"lane", (f.hsrPath & 1) ? "B" : "A"},
                  {"size", f.hsrSize}, {"sequence", f.hsrSequence}};
  }
  if (f.hasSequence) out["sequence"] = f.supSequence;
  json tlvs = json::array();
  for (uint8_t i = 0; i < f.tlvCount; ++i) tlvs.push_back({{"type", f.tlvTypes[i]}, {"length", f.tlvLengths[i]}});
  out["tlvs"] = tlvs;
  if (f.hasMacB) out["mac_b"] = MacText(f.macB);
  if (f.hasRedBox) out["redbox"] = MacText(f.redBox);
  if (f.hasVdan) out["vdan"] = MacText(f.vdan);
  if (f.hasTrailer) {
    out["trailer"] = {{"sequence", f.trailerSequence},
                      {"lan", f.trailerLan == wire::kLanA ? "A" : "B"},
                      {"size", f.trailerSize}};
  }
  if (f.sizeWrong) out["size_wrong"] = {{"size", f.sizeFound}, {"expected", f.sizeExpected}};
  if (f.cut) out["cut"] = true;
  return out;
}

void WriteSnapshot(const NodeTable& table, Micros now, uint64_t dropped,
                   const std::function<void(const std::string&)>& write, const TableView& view,
                   const json& extras) {
  write("{");
  for (const auto& [key, value] : extras.items()) write(json(key).dump() + ":" + value.dump() + ",");
  // The keys in the order nlohmann::json would give them, nodes one by one.
  write("\"dropped\":" + std::to_string(dropped) + ",\"event\":\"snapshot\",\"evicted\":" +
        std::to_string(table.evicted()) + ",\"malformed\":[");
  bool first = true;
  for (const MalformedSource* source : table.MalformedSources()) {
    const json item = {{"source", MacText(source->source)},
                       {"frames", source->frames},
                       {"reason", DecodeStatusName(source->lastResult.status)},
                       {"detail", DescribeMalformed(source->lastResult)},
                       {"age", Seconds(now - source->last)}};
    if (!first) write(",");
    write(item.dump());
    first = false;
  }
  write("],\"nodes\":[");
  first = true;
  for (const Node* node : ViewRows(table, view, now)) {
    if (!first) write(",");
    write(NodeJson(*node, table, now).dump());
    first = false;
  }
  const json tableJson = {{"nodes", table.size()},
                          {"capacity", table.capacity()},
                          {"full", table.full()},
                          {"refused", table.refused()},
                          {"evicted", table.evicted()}};
  write("],\"table\":" + tableJson.dump() + ",\"time\":" + json(Seconds(now)).dump() + "}");
}

std::string SnapshotText(const NodeTable& table, Micros now, uint64_t dropped, const TableView& view) {
  std::string text;
  WriteSnapshot(table, now, dropped, [&](const std::string& piece) { text += piece; }, view);
  return text;
}

std::optional<SortKey> ParseSortKey(std::string_view name) {
  static constexpr std::pair<std::string_view, SortKey> kKeys[] = {
      {"mac", SortKey::Mac},   {"type", SortKey::Type}, {"frames", SortKey::Frames},
      {"lost", SortKey::Lost}, {"age", SortKey::Age},   {"state", SortKey::State}};
  for (const auto& [text, key] : kKeys) {
    if (text == name) return key;
  }
  return std::nullopt;
}

std::vector<const Node*> ViewRows(const NodeTable& table, const TableView& view, Micros now) {
  std::vector<const Node*> rows = table.Rows();  // by MAC
  if (view.problemsOnly) {
    std::erase_if(rows, [&](const Node* node) { return !HasProblem(*node, table); });
  }
  const auto by = [&](auto key) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Node* a, const Node* b) { return key(*a) < key(*b); });
  };
  switch (view.sort) {
    case SortKey::Mac:
      break;
    case SortKey::Type:
      by([](const Node& n) { return NodeType(n); });
      break;
    case SortKey::Frames:  // the most first
      by([](const Node& n) { return ~n.frames(); });
      break;
    case SortKey::Lost:
      by([](const Node& n) { return ~n.missing(); });
      break;
    case SortKey::Age:  // the longest silent first
      by([&](const Node& n) { return n.last; });
      break;
    case SortKey::State:  // forgotten, late, then alive
      by([](const Node& n) { return -static_cast<int>(n.state); });
      break;
  }
  (void)now;
  return rows;
}

namespace {

// The table's columns, each with its width and what goes there; the
// narrower the terminal, the more of them give way, in this order.
enum Column : uint8_t {
  kMac, kType, kLan, kFrames, kSeq, kLost, kMissed, kHeard, kConflicts, kRr, kInterval, kAge, kState, kColumns
};
struct ColumnSpec {
  const char* header;
  size_t width;
  bool left;     // text to the left; numbers to the right
  int giveWay;   // 0: never; else the lower, the sooner
};
// LOST: numbers lost on both LANs (or missing on the only one heard);
// MISS: numbers one LAN of two did not carry (the redundancy held);
// A/B/BOTH: numbers heard on A only, B only, both; CONF: conflicts.
constexpr ColumnSpec kSpecs[kColumns] = {
    {"MAC", 17, true, 0},     {"TYPE", 11, true, 7},  {"LAN", 6, true, 0},       {"FRAMES", 6, false, 6},
    {"SEQ", 5, false, 3},     {"LOST", 4, false, 10}, {"MISS", 4, false, 8},     {"A/B/BOTH", 14, false, 1},
    {"CONF", 4, false, 2},    {"R/R", 3, false, 5},   {"INTERVAL", 9, false, 4}, {"AGE", 4, false, 9},
    {"STATE", 6, true, 0}};
// What the columns grow to where there is room: R/R to two counts of
// three, STATE to "forgotten", LAN to the longest names (up to 24).
constexpr size_t kRrWide = 7, kStateWide = 9, kLanWidest = 24;
// A node's figures on each LAN at the end of its line, where they fit.
constexpr size_t kByLanLeast = 24;

struct Layout {
  bool shown[kColumns] = {};
  size_t width[kColumns] = {};
  size_t hidden = 0;    // columns that gave way
  size_t byLan = 0;     // width of the per-LAN figures at the end; 0: none
};

Layout LayOut(size_t width, size_t lanWidth) {
  Layout layout;
  size_t total = 0;
  for (int c = 0; c < kColumns; ++c) {
    layout.shown[c] = true;
    layout.width[c] = kSpecs[c].width;
    total += layout.width[c] + (c > 0 ? 1 : 0);
  }
  for (int turn = 1; turn <= 10 && total > width; ++turn) {
    for (int c = 0; c < kColumns; ++c) {
      if (kSpecs[c].giveWay == turn && layout.shown[c]) {
        layout.shown[c] = false;
        total -= layout.width[c] + 1;
        ++layout.hidden;
      }
    }
  }
  const auto grow = [&](Column c, size_t to) {
    if (!layout.shown[c] || layout.width[c] >= to) return;
    const size_t more = std::min(to - layout.width[c], width > total ? width - total : 0);
    layout.width[c] += more;
    total += more;
  };
  grow(kRr, kRrWide);
  grow(kState, kStateWide);
  grow(kLan, std::min(lanWidth, kLanWidest));
  if (width >= total + 2 + kByLanLeast) layout.byLan = width - total - 2;
  return layout;
}

// A cell of `width` columns; a text cut to fit is counted in `cut`.
std::string Cell(const std::string& text, size_t width, bool left, size_t& cut) {
  if (text.size() > width) ++cut;
  std::string cell = Fit(text, width);
  const std::string pad(width - cell.size(), ' ');
  return left ? cell + pad : pad + cell;
}

std::string LanFigures(const LanStats& lan, const NodeTable& table, Micros now) {
  std::string text = table.LanName(lan.key) + " " + ShortCount(lan.frames, 6) + " " + ShortDuration(now - lan.last);
  if (lan.missed != 0) text += " missed " + ShortCount(lan.missed, 4);
  if (lan.conflict) text += " conflict";
  if (lan.lagging) text += " lag";
  return text;
}

// "A,B": the names of the node's LANs.
std::string LanNames(const Node& node, const NodeTable& table) {
  std::string names;
  for (const auto& lan : node.lans) {
    if (!names.empty()) names += ',';
    names += table.LanName(lan.key);
  }
  return names;
}

// Where the table has had no room: "table full: 12 refused"; nothing while
// it has never refused a node.
std::string FullText(const NodeTable& table) {
  if (table.refused() == 0) return "";
  return (table.full() ? "table full: " : "table was full: ") + std::to_string(table.refused()) + " refused";
}

// The line under the title: the nodes by state, and what the view leaves out.
std::string CountLine(const NodeTable& table, const std::vector<const Node*>& all, size_t rows, const TableView& view,
                      const Layout& layout, size_t width) {
  size_t counts[4] = {0, 0, 0, 0};
  size_t unexpected = 0;
  for (const Node* node : all) {
    ++counts[static_cast<size_t>(node->state)];
    if (table.expects() && !node->expectedNode) ++unexpected;
  }
  std::string count = std::to_string(all.size()) + " nodes: " + std::to_string(counts[0]) + " alive, " +
                      std::to_string(counts[1]) + " late, " + std::to_string(counts[2]) + " forgotten";
  if (table.expects()) {
    count += ", " + std::to_string(counts[3]) + " missing; " + std::to_string(unexpected) + " unexpected";
  }
  if (const std::string full = FullText(table); !full.empty()) count += "; " + full;
  if (view.problemsOnly) count += "; " + std::to_string(rows) + " with a problem shown";
  if (layout.hidden > 0) {
    const std::string more = "  ... " + std::to_string(layout.hidden) + " more columns";
    if (count.size() + more.size() <= width) count += more;
  }
  return count;
}

std::string RepeatsRestarts(uint64_t repeats, uint64_t restarts) {
  return ShortCount(repeats, 3) + "/" + ShortCount(restarts, 3);
}

// How a node's LANs are shown: by name in the LAN column where the names
// fit, else how many; their figures at the end of the node's line where
// they fit, else a line for each LAN under it.
struct LansShown {
  std::string names;
  std::string byLan;
  bool oneLine;
};

LansShown ShowLans(const Node& node, const NodeTable& table, const Layout& layout, Micros now) {
  LansShown shown{LanNames(node, table), "", false};
  if (node.lans.size() > 1 && layout.byLan > 0) {
    for (const auto& lan : node.lans) {
      shown.byLan += (shown.byLan.empty() ? "" : ", ") + LanFigures(lan, table, now);
    }
  }
  const bool namesFit = shown.names.size() <= layout.width[kLan];
  shown.oneLine =
      namesFit && (node.lans.size() <= 1 || (!shown.byLan.empty() && shown.byLan.size() <= layout.byLan));
  if (!shown.oneLine) {
    shown.byLan.clear();
    if (!namesFit) shown.names = std::to_string(node.lans.size()) + (node.lans.size() == 1 ? " LAN" : " LANs");
  }
  return shown;
}

// The node's figures in its line, `lans` in the LAN column.
std::array<std::string, kColumns> NodeCells(const Node& node, const std::string& lans, Micros now) {
  const LanStats* newest = nullptr;  // the LAN of its newest number
  for (const auto& lan : node.lans) {
    if (lan.hasSequence && (newest == nullptr || lan.last > newest->last)) newest = &lan;
  }
  // Numbers judged elsewhere (at its RedBox) or not yet: none to show.
  const bool judged = JudgedHere(node);
  const std::string heard = !judged            ? "-"
                            : node.pairKnown() ? ShortCount(node.heardAOnly, 4) + "/" +
                                                     ShortCount(node.heardBOnly, 4) + "/" +
                                                     ShortCount(node.heardBoth, 4)
                                               : "unknown";
  return {MacText(node.mac), NodeType(node), lans, ShortCount(node.frames(), 6),
          newest != nullptr ? std::to_string(newest->sequence) : "-", judged ? ShortCount(node.missing(), 4) : "-",
          judged && node.pairKnown() ? ShortCount(node.missedOne, 4) : "-", heard, ShortCount(node.conflicts, 4),
          RepeatsRestarts(node.repeats(), node.restarts()),
          Fit(IntervalText(node.meanInterval(), node.largestInterval()), 9),
          node.state == NodeState::Missing ? "-" : ShortDuration(now - node.last), std::string(StateName(node.state))};
}

// A LAN's figures in its line under the node; its `name` under LAN where
// it `fits`, else under TYPE; no misses where the node's numbers are not
// `judged` here.
std::array<std::string, kColumns> LanCells(const LanStats& lan, const std::string& name, bool fits, bool judged,
                                           Micros now) {
  const Micros mean = lan.intervals ? lan.intervalSum / static_cast<Micros>(lan.intervals) : 0;
  return {"", fits ? "" : name, fits ? name : "", ShortCount(lan.frames, 6),
          lan.hasSequence ? std::to_string(lan.sequence) : "-", "", judged ? ShortCount(lan.missed, 4) : "-", "",
          lan.conflict ? "yes" : "", RepeatsRestarts(lan.repeats, lan.restarts),
          Fit(IntervalText(mean, lan.intervalMax), 9), ShortDuration(now - lan.last),
          lan.conflict ? "confl" : lan.lagging ? "lag" : ""};
}

// RedBoxes that number the nodes they announce from one counter: by the
// key of the counter's MAC, how many nodes it numbers.
using SharedCounters = std::unordered_map<uint64_t, uint64_t>;

SharedCounters CountShared(const std::vector<const Node*>& all) {
  SharedCounters shared;
  for (const Node* node : all) {
    if (node->counter == Counter::Shared && !JudgedHere(*node)) ++shared[MacKey(node->countedBy)];
  }
  return shared;
}

// What the columns do not say of a node, for a line of its own under it:
// frames on the wrong LAN, whose counter numbers it, frames counted apart
// from its figures; empty for most nodes.
std::string NodeNote(const Node& node, const NodeTable& table, const Layout& layout, const SharedCounters& shared) {
  std::string note;
  const auto add = [&](const std::string& item) { note += (note.empty() ? "" : "; ") + item; };
  // "wrong LAN: 10 frames with trailer B on A, 10 with A on B"
  std::string wrong;
  for (const LanStats& lan : node.lans) {
    if (lan.wrongLan == 0) continue;
    wrong += (wrong.empty() ? "wrong LAN: " : ", ") + std::to_string(lan.wrongLan) +
             (wrong.empty() ? (lan.wrongLan == 1 ? " frame with trailer " : " frames with trailer ") : " with ") +
             (lan.claimed != 0 ? std::string(1, lan.claimed) : std::string("?")) + " on " + table.LanName(lan.key);
  }
  if (!wrong.empty()) add(wrong);
  if (node.counter == Counter::Shared && !JudgedHere(node)) add("counted at " + MacText(node.countedBy));
  if (node.counter == Counter::Unsure) add("counter unsure: numbers not judged yet");
  if (const auto found = shared.find(MacKey(node.mac)); found != shared.end()) {
    add("one counter for " + std::to_string(found->second) + (found->second == 1 ? " node" : " nodes") +
        ": judged here");
  }
  if (node.conflicts != 0 && !layout.shown[kConflicts]) {
    add(std::to_string(node.conflicts) + (node.conflicts == 1 ? " conflict" : " conflicts"));
  }
  if (node.notCaptured() != 0) add(std::to_string(node.notCaptured()) + " numbers not captured (capture drops)");
  if (node.duplicates() != 0) add(std::to_string(node.duplicates()) + " duplicate frames");
  return note;
}

// The table's lines in the columns of its layout; `cut` counts the
// figures cut short to fit.
struct TableWriter {
  const NodeTable& table;
  const Layout& layout;
  Micros now;
  size_t width;
  std::vector<std::string>& lines;
  size_t cut = 0;

  void Line(const std::array<std::string, kColumns>& cells, const std::string& byLan) {
    std::string text;
    for (int c = 0; c < kColumns; ++c) {
      if (!layout.shown[c]) continue;
      if (!text.empty()) text += ' ';
      // The state cut short plainly: "forgot" says it.
      text += c == kState ? Cell(cells[c].substr(0, layout.width[c]), layout.width[c], true, cut)
                          : Cell(cells[c], layout.width[c], kSpecs[c].left, cut);
    }
    if (!byLan.empty()) text += "  " + Fit(byLan, layout.byLan);
    text.erase(text.find_last_not_of(' ') + 1);
    lines.push_back(text);
  }

  // A LAN's line whose long name runs on from under TYPE into the LAN column.
  void RunOnLine(std::array<std::string, kColumns>& cells, const std::string& name) {
    const size_t typeAndLan = layout.width[kType] + 1 + layout.width[kLan];
    cells[kType] = Fit(name, typeAndLan);
    std::string text;
    for (int c = 0; c < kColumns; ++c) {
      if (!layout.shown[c] || c == kLan) continue;
      if (!text.empty()) text += ' ';
      text += c == kType ? Cell(cells[c], typeAndLan, true, cut) : Cell(cells[c], layout.width[c], kSpecs[c].left, cut);
    }
    text.erase(text.find_last_not_of(' ') + 1);
    lines.push_back(text);
  }

  // A node's note, under its lines, from under TYPE on.
  void NoteLine(const std::string& note) {
    const size_t indent = layout.width[kMac] + 1;
    if (note.size() > width - indent) ++cut;
    lines.push_back(std::string(indent, ' ') + Fit(note, width - indent));
  }

  // A line for each of the node's LANs, under its own.
  void LanLines(const Node& node) {
    for (const auto& lan : node.lans) {
      // Its name under LAN where it fits, else from under TYPE on.
      const std::string name = " " + table.LanName(lan.key);
      const bool fits = name.size() <= layout.width[kLan];
      std::array<std::string, kColumns> cells = LanCells(lan, name, fits, JudgedHere(node), now);
      if (!fits && layout.shown[kType]) {
        RunOnLine(cells, name);
        continue;
      }
      if (!fits) cells[kLan] = name;
      Line(cells, "");
    }
  }
};

// Under the table, as far as `maxLines` leaves room: the sources of
// malformed frames, frames counted although a size check failed, and
// captures that cut frames short: said, not hidden.
void NoteLines(const NodeTable& table, const std::vector<const Node*>& rows, size_t width, size_t maxLines,
               std::vector<std::string>& lines) {
  const auto sources = table.MalformedSources();
  size_t listed = 0;
  for (const MalformedSource* source : sources) {
    // Room for this one and, unless it is the last, the line that says more.
    if (lines.size() + (listed + 1 < sources.size() ? 2 : 1) > maxLines) break;
    // So many frames (4 columns at most), and why the last one was unsound.
    const std::string text = "malformed from " + MacText(source->source) + " (" + ShortCount(source->frames, 4) +
                             "): " + DescribeMalformed(source->lastResult);
    lines.push_back(Fit(text, width));
    ++listed;
  }
  if (listed < sources.size() && lines.size() < maxLines) {
    lines.push_back("... " + std::to_string(sources.size() - listed) + " more sources of malformed frames");
  }
  for (const Node* node : rows) {
    if (node->sizeFlagged == 0 || lines.size() + 1 > maxLines) continue;
    lines.push_back(Fit("size flagged for " + MacText(node->mac) + " (" + ShortCount(node->sizeFlagged, 4) +
                            "): LSDU size in trailer or tag is wrong",
                        width));
  }
  for (size_t i = 0; i < table.Interfaces().size() && i < 64; ++i) {
    if ((table.CutInterfaces() >> i & 1) == 0 || lines.size() + 1 > maxLines) continue;
    lines.push_back(Fit("capture of " + table.Interfaces()[i] + " cuts frames short: their LAN and numbers not judged",
                        width));
  }
}

}  // namespace

namespace {

// Why a LAN is down: "20 nodes silent on it and heard on A, 0 heard on it",
// or "no node heard on it, 20 on A".
std::string DownDetail(uint64_t silent, uint64_t heard, uint64_t heardOther, char other) {
  if (heard == 0 && silent == 0) {
    return "no node heard on it, " + std::to_string(heardOther) + " on " + std::string(1, other);
  }
  return std::to_string(silent) + " nodes silent on it and heard on " + std::string(1, other) + ", " +
         std::to_string(heard) + " heard on it";
}

}  // namespace

bool RingPair(const NodeTable& table) {
  size_t ring = 0;
  size_t other = 0;
  for (const Node* node : table.Rows()) {
    if (node->state == NodeState::Missing) continue;
    ++(node->nodeTlv == wire::kTlvHsrNode ? ring : other);
  }
  return ring > other;
}

std::string LanJudgementText(const LanJudge& lans, const NodeTable& table) {
  if (!lans.judged()) return "";
  const bool ring = RingPair(table);
  std::string text = ring ? "ring " : "";
  for (const char letter : {'A', 'B'}) {
    const LanVerdict& verdict = lans.verdict(letter);
    const char other = letter == 'A' ? 'B' : 'A';
    if (letter == 'B') text += "; ";
    text += std::string(ring ? "port " : "LAN ") + letter + " " + std::string(LanStateName(verdict.state));
    if (verdict.remembered) {
      text += " (as before the restart)";
    } else if (verdict.state == LanState::Down) {
      text += ring ? ": the ring is broken on " + std::string(1, letter) + "'s side, " : ": ";
      text += DownDetail(verdict.silent, verdict.heard, verdict.heardOther, other);
    } else if (verdict.state == LanState::Up) {
      text += ": " + std::to_string(verdict.heard) + " nodes heard";
      if (verdict.silent > 0) text += ", " + std::to_string(verdict.silent) + " silent";
    } else {
      text += ": too few nodes to judge";
    }
  }
  return text;
}

std::string LanEventText(const Event& event, const NodeTable& table) {
  const std::string letter(1, event.lan.letter);
  const std::string other = event.lan.letter == 'A' ? "B" : "A";
  const bool down = event.kind == EventKind::LanDown;
  const std::string what = RingPair(table) ? (down ? "ring broken on " : "ring whole again on ") + letter + "'s side"
                                           : "LAN " + letter + (down ? " down" : " up");
  if (!down) return what + ": " + std::to_string(event.heard) + " nodes heard on it";
  return what + ": " + DownDetail(event.missing, event.heard, event.heardOther, other[0]);
}

json LanJudgementJson(const LanJudge& lans, const NodeTable& table) {
  if (!lans.judged()) return nullptr;
  json out = {{"ring", RingPair(table)}};
  for (const char letter : {'A', 'B'}) {
    const LanVerdict& verdict = lans.verdict(letter);
    out[std::string(1, letter)] = {{"state", LanStateName(verdict.state)},
                                   {"heard", verdict.heard},
                                   {"silent", verdict.silent},
                                   {"heard_other", verdict.heardOther},
                                   {"remembered", verdict.remembered}};
  }
  return out;
}

std::vector<std::string> TableLines(const NodeTable& table, Micros now, const std::string& title, size_t maxLines,
                                    const TableView& view, const LanJudge* lans) {
  std::vector<std::string> lines;
  const size_t width = std::max<size_t>(view.width, 40);
  const auto rows = ViewRows(table, view, now);
  const auto all = table.Rows();
  if (!title.empty()) lines.push_back(Fit(title, width));

  size_t lanWidth = 0;
  for (const Node* node : rows) lanWidth = std::max(lanWidth, LanNames(*node, table).size());
  const Layout layout = LayOut(width, lanWidth);
  lines.push_back(Fit(CountLine(table, all, rows.size(), view, layout, width), width));
  if (lans != nullptr) {
    if (const std::string judged = LanJudgementText(*lans, table); !judged.empty()) lines.push_back(Fit(judged, width));
  }

  TableWriter writer{table, layout, now, width, lines};
  const SharedCounters shared = CountShared(all);
  std::array<std::string, kColumns> header;
  for (int c = 0; c < kColumns; ++c) header[c] = kSpecs[c].header;
  writer.Line(header, layout.byLan > 0 ? "ON EACH LAN: FRAMES AGE" : "");

  size_t shown = 0;
  for (const Node* node : rows) {
    const LansShown lans = ShowLans(*node, table, layout, now);
    const std::string note = NodeNote(*node, table, layout, shared);
    const size_t needed = 1 + (lans.oneLine ? 0 : node->lans.size()) + (note.empty() ? 0 : 1);
    if (lines.size() + needed + 1 > maxLines) break;
    writer.Line(NodeCells(*node, lans.names, now), lans.byLan);
    if (!lans.oneLine) writer.LanLines(*node);
    if (!note.empty()) writer.NoteLine(note);
    ++shown;
  }
  if (shown < rows.size()) lines.push_back("... " + std::to_string(rows.size() - shown) + " more nodes");
  if (writer.cut > 0 && lines.size() < maxLines) {
    lines.push_back(Fit("... " + std::to_string(writer.cut) +
                            " more figures cut short (+): a wider terminal or --json shows them whole",
                        width));
  }
  NoteLines(table, rows, width, maxLines, lines);
  return lines;
}

}  // namespace beaconwatch
