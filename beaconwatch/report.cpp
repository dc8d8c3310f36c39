/*
 * Turns the node table into output for programs and for people: JSON objects for events, decoded
 * frames and whole-table snapshots, and a text table of at most 80 columns. Small formatters
 * (Seconds, ShortDuration, IntervalText, ShortCount, Fit) squeeze times and counts into fixed
 * widths. NodeJson builds one node's object with a LanJson object for each of its LANs, and
 * WriteSnapshot streams those through a callback, one node at a time. SnapshotText collects the
 * same pieces into one string. TableLines reads the same table and gives the node lines first,
 * then notes on malformed sources, size-flagged nodes and cut captures, all within `maxLines`.
 */
#include "beaconwatch/report.h"

#include <cstdio>
#include <cstring>

#include "wire/supervision.h"

#include <algorithm>

namespace beaconwatch {
namespace {

using nlohmann::json;

// Micros to seconds as a double, so 1500000 becomes 1.5.
double Seconds(Micros time) { return static_cast<double>(time) / 1e6; }

// "0.4s", "12s", "7m", "3h", "9d": at most 4 columns.
std::string ShortDuration(Micros span) {
  // A negative span, from a `last` later than `now`, shows as "0.0s".
  const double s = Seconds(span < 0 ? 0 : span);
  char text[32];
  // Each bound is where rounding would spill into a wider form. 9.95 would print as "10.0s" under
  // %.1f, so it takes the whole-seconds branch. 599.5 would round to "600s", so minutes take over
  // (600s gives "10m"). 35970s is 599.5 minutes, so hours start at about "10h". 863000s is about
  // 240 hours, so days start at about "10d".
  if (s < 9.95) {
    snprintf(text, sizeof text, "%.1fs", s);
  } else if (s < 599.5) {
    snprintf(text, sizeof text, "%.0fs", s);
  } else if (s < 35970) {
    snprintf(text, sizeof text, "%.0fm", s / 60);
  } else if (s < 863000) {
    snprintf(text, sizeof text, "%.0fh", s / 3600);
  } else {
    // Days stop at 999 so that "999d" is still 4 columns.
    snprintf(text, sizeof text, "%.0fd", std::min(s / 86400, 999.0));
  }
  return text;
}

// Mean and largest interval in at most 9 columns: "2.0/2.1s", "30/45s",
// "500/510ms".
std::string IntervalText(Micros mean, Micros largest) {
  // Callers pass a mean of 0 when no interval was counted, and that shows as "-".
  if (mean == 0) return "-";
  const double m = Seconds(mean), l = Seconds(largest);
  char text[48];
  // The unit follows the largest interval, so both figures share it: a mean of 0.5s with a largest
  // of 0.51s gives "500/510ms".
  if (l < 1) {
    snprintf(text, sizeof text, "%.0f/%.0fms", m * 1000, l * 1000);
  } else if (l < 9.95) {
    snprintf(text, sizeof text, "%.1f/%.1fs", m, l);
  } else if (l < 999.5) {
    snprintf(text, sizeof text, "%.0f/%.0fs", m, l);
  } else {
    // From 999.5s on, each figure takes its own ShortDuration unit, for example "17m/20m".
    snprintf(text, sizeof text, "%s/%s", ShortDuration(mean).c_str(), ShortDuration(largest).c_str());
  }
  return text;
}

// A count in at most `width` columns: 1234567 becomes "1235k".
std::string ShortCount(uint64_t count, int width) {
  char text[24];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(count));
  if (static_cast<int>(strlen(text)) <= width) return text;
  // Under 3 columns there is no room for a digit and a unit, so any count too long becomes "+".
  // With R/R at width 1, 12 restarts show as "+".
  if (width < 3) return "+";
  const char* units = "kMGT";
  double value = static_cast<double>(count);
  // The count is divided by 1000 per unit and rounded by %.0f. For 1234567 at width 4: "1235k" is
  // 5 columns, too wide, so the next step gives "1M".
  for (int u = 0; u < 4; ++u) {
    value /= 1000;
    snprintf(text, sizeof text, "%.0f%c", value, units[u]);
    if (static_cast<int>(strlen(text)) <= width) return text;
  }
  // Reached only when even the T form is too wide, for example a count near the uint64 limit at
  // width 6.
  return "many";
}

// A text that is too long is cut to width-1 and ends in '+', so the result is exactly `width`.
// Fit("abcdefgh", 6) gives "abcde+". The callers here pass widths of 6 and more.
std::string Fit(std::string text, size_t width) {
  if (text.size() > width) {
    text.resize(width - 1);
    text += '+';
  }
  return text;
}

json Interval(Micros mean, Micros largest) {
  return {{"mean", Seconds(mean)}, {"largest", Seconds(largest)}};
}

// The mean is intervalSum over intervals in whole micros, or 0 before any interval. Both "missing"
// and "missed" carry lan.missed.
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
              {"source", MacText(lan.source)}};
  // "sequence" appears only once the LAN has carried a sequence number.
  if (lan.hasSequence) out["sequence"] = lan.sequence;
  return out;
}

json NodeJson(const Node& node, const NodeTable& table, Micros now) {
  json out = {{"mac", MacText(node.mac)},
              {"type", NodeType(node)},
              {"tlv", node.nodeTlv},
              {"version", node.version},
              {"destination", MacText(node.destination)},
              {"state", StateName(node.state)},
              {"age", Seconds(now - node.last)},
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
              {"redundancy", node.pairKnown() ? "judged" : "unknown"},
              {"conflicts", node.conflicts},
              {"size_flagged", node.sizeFlagged},
              {"cut", node.cutFrames},
              {"interval", Interval(node.meanInterval(), node.largestInterval())}};
  // Slot 0 names "lan_a" and slot 1 names "lan_b". A negative slotLan leaves that key out;
  // otherwise it indexes node.lans.
  for (int slot = 0; slot < 2; ++slot) {
    if (node.slotLan[slot] >= 0) out[slot == 0 ? "lan_a" : "lan_b"] = table.LanName(node.lans[node.slotLan[slot]].key);
  }
  if (node.hasMacB) out["mac_b"] = MacText(node.macB);
  if (node.hasRedBox) out["redbox"] = MacText(node.redBox);
  json interfaces = json::array();
  // Bit i of node.interfaces stands for table.Interfaces()[i]. A uint64_t mask can cover only the
  // first 64 interfaces.
  for (size_t i = 0; i < table.Interfaces().size() && i < 64; ++i) {
    if (node.interfaces & (uint64_t{1} << i)) interfaces.push_back(table.Interfaces()[i]);
  }
  out["interfaces"] = interfaces;
  json lans = json::array();
  for (const auto& lan : node.lans) lans.push_back(LanJson(lan, table, now));
  out["lans"] = lans;
  // A node with no malformed record in the table gets 0.
  const MalformedSource* malformed = table.MalformedFrom(node.mac);
  out["malformed"] = malformed != nullptr ? malformed->frames : 0;
  return out;
}

}  // namespace

// Ok and NotSupervision fall back to the status name, as does any status the switch does not list.
std::string DescribeMalformed(const DecodeResult& r) {
  switch (r.status) {
    case DecodeStatus::Ok:
    case DecodeStatus::NotSupervision:
      break;
    case DecodeStatus::Truncated:
      return "captured only " + std::to_string(r.found) + " bytes of the frame";
    case DecodeStatus::TooShort:
      // A `found` of 0 means the frame ended before any TLV, inside the header.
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

// Every event starts with its name and time in seconds, and the other fields depend on its kind.
// For Malformed, the frame's source MAC travels in event.node and the interface in event.lan.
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
      // The earlier source comes first, then the one that clashed with it.
      out["sources"] = {MacText(event.otherSource), MacText(event.source)};
      return out;
    case EventKind::Flagged:
    case EventKind::Cut: {
      const DecodedFrame& f = event.malformed.frame;
      out["node"] = MacText(event.node);
      out["source"] = MacText(event.source);
      // A Cut concerns the capture, so its event.lan is named under "interface"; a Flagged frame's
      // is named under "lan".
      out[event.kind == EventKind::Cut ? "interface" : "lan"] = table.LanName(event.lan);
      if (event.kind == EventKind::Cut) {
        out["captured"] = f.length;
        out["detail"] = "the capture keeps only " + std::to_string(f.length) + " bytes of a frame";
      } else {
        out["reason"] = f.hsrTagged ? "hsr-size" : "trailer-size";
        out["size"] = f.sizeFound;
        out["expected"] = f.sizeExpected;
        out["detail"] = std::string(f.hsrTagged ? "HSR tag" : "PRP trailer") + " size " + std::to_string(f.sizeFound) +
                        ", frame gives " + std::to_string(f.sizeExpected);
      }
      return out;
    }
    case EventKind::Lost:
      out["node"] = MacText(event.node);
      out["from"] = event.from;
      out["to"] = event.to;
      out["missing"] = event.missing;
      return out;
    // Gap adds its count of missing numbers, then shares the node, LAN and from/to fields with the
    // three kinds below.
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
  // A kind the switch does not list gets only its name and time.
  return out;
}

json FrameJson(const DecodedFrame& f, uint64_t number, const std::string& interface, Micros time) {
  json out = {{"event", "frame"},
              {"time", Seconds(time)},
              {"frame", number},
              {"interface", interface},
              {"length", f.length},
              {"destination", MacText(f.destination)},
              {"source", MacText(f.source)},
              {"path", f.supPath},
              {"version", f.supVersion},
              {"mac_a", MacText(f.macA)}};
  json vlans = json::array();
  for (uint8_t i = 0; i < f.vlanCount; ++i) vlans.push_back(f.vlanIds[i]);
  out["vlan"] = vlans;
  if (f.hsrTagged) {
    // The low bit of the path gives the lane and the rest gives netid, so path 5 gives netid 2 and
    // lane B.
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
  // The size the frame carried and the size its length gives, kept together when they disagree.
  if (f.sizeWrong) out["size_wrong"] = {{"size", f.sizeFound}, {"expected", f.sizeExpected}};
  if (f.cut) out["cut"] = true;
  return out;
}

void WriteSnapshot(const NodeTable& table, Micros now, uint64_t dropped,
                   const std::function<void(const std::string&)>& write) {
  // The keys in the order nlohmann::json would give them, nodes one by one.
  write("{\"dropped\":" + std::to_string(dropped) + ",\"event\":\"snapshot\",\"evicted\":" +
        std::to_string(table.evicted()) + ",\"malformed\":[");
  bool first = true;
  // A comma goes before each item but the first, so an empty list still writes valid "[]".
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
  // Each node is dumped and handed to `write` on its own, so the whole snapshot never has to be
  // built as one json value.
  for (const Node* node : table.Rows()) {
    if (!first) write(",");
    write(NodeJson(*node, table, now).dump());
    first = false;
  }
  // "time" is the last key in that order, so it closes the object.
  write("],\"time\":" + json(Seconds(now)).dump() + "}");
}

std::string SnapshotText(const NodeTable& table, Micros now, uint64_t dropped) {
  std::string text;
  // This gathers the streamed pieces into one string for callers that need the whole text at once.
  WriteSnapshot(table, now, dropped, [&](const std::string& piece) { text += piece; });
  return text;
}

std::vector<std::string> TableLines(const NodeTable& table, Micros now, const std::string& title, size_t maxLines) {
  std::vector<std::string> lines;
  const auto rows = table.Rows();
  size_t alive = 0, late = 0, forgotten = 0;
  // Any state other than Alive or Late counts as forgotten.
  for (const Node* node : rows) {
    (node->state == NodeState::Alive ? alive : node->state == NodeState::Late ? late : forgotten)++;
  }
  char text[256];
  if (!title.empty()) lines.push_back(Fit(title, kTableWidth));
  snprintf(text, sizeof text, "%zu nodes: %zu alive, %zu late, %zu forgotten", rows.size(), alive, late, forgotten);
  lines.push_back(text);
  // 17 + 11 + 6 + 6 + 5 + 4 + 3 + 9 + 4 + 6 columns and 9 blanks: 80. TYPE
  // and LAN go in as one, so that a LAN's own line can give its name there.
  constexpr const char* kRow = "%-17s %-18s %6s %5s %4s %3s %9s %4s %-6.6s";
  constexpr size_t kLanWidth = 6;
  // Type is cut to 11 columns, then a blank, then the LAN padded to 6: 18 columns, the width of
  // the %-18s slot in kRow.
  const auto typeAndLan = [&](const std::string& type, const std::string& lan) {
    snprintf(text, sizeof text, "%-11s %-6s", Fit(type, 11).c_str(), lan.c_str());
    return std::string(text);
  };
  // The header goes through the same format as the rows, so each title sits over its column.
  snprintf(text, sizeof text, kRow, "MAC", typeAndLan("TYPE", "LAN").c_str(), "FRAMES", "SEQ", "GAPS", "R/R",
           "INTERVAL", "AGE", "STATE");
  lines.push_back(std::string(text, strlen(text) - 1));  // without the blank after STATE

  const auto lanNames = [&](const Node& node) {
    std::string names;
    for (const auto& lan : node.lans) {
      if (!names.empty()) names += ',';
      names += table.LanName(lan.key);
    }
    return names;
  };
  const auto row = [&](const std::string& mac, const std::string& typeLan, uint64_t frames,
                       const std::string& sequence, uint64_t missing, uint64_t repeats, uint64_t restarts,
                       Micros mean, Micros largest, Micros age, std::string_view state) {
    // Repeats and restarts get one column each, so R/R fits 3: 3 repeats and 12 restarts give
    // "3/+".
    const std::string rr = ShortCount(repeats, 1) + "/" + ShortCount(restarts, 1);
    snprintf(text, sizeof text, kRow, mac.c_str(), typeLan.c_str(), ShortCount(frames, 6).c_str(),
             sequence.c_str(), ShortCount(missing, 4).c_str(), rr.c_str(), Fit(IntervalText(mean, largest), 9).c_str(),
             ShortDuration(age).c_str(), std::string(state).c_str());
    std::string line = text;
    // Trailing blanks are trimmed, for example on a LAN line whose STATE is empty.
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  };

  size_t shown = 0;
  for (const Node* node : rows) {
    // The LANs by name where they fit, else how many; a node on more than
    // one, or on one with a long name, gets a line for each LAN too.
    std::string lans = lanNames(*node);
    const bool fits = lans.size() <= kLanWidth;
    // Names wider than 6 give way to a count: LANs "lan-a" and "lan-b" make "lan-a,lan-b", 11
    // columns, which shows as "2 LANs".
    if (!fits) lans = Fit(std::to_string(node->lans.size()) + (node->lans.size() == 1 ? " LAN" : " LANs"), kLanWidth);
    const bool lanLines = node->lans.size() > 1 || !fits;
    const size_t needed = 1 + (lanLines ? node->lans.size() : 0);
    // A node goes in only with all its LAN lines. The extra line keeps room for the "... more
    // nodes" line, and the first node that does not fit ends the loop.
    if (lines.size() + needed + 1 > maxLines) break;
    const LanStats* newest = nullptr;
    for (const auto& lan : node->lans) {
      // SEQ shows the sequence of the LAN heard from most recently, among those that carry one.
      if (lan.hasSequence && (newest == nullptr || lan.last > newest->last)) newest = &lan;
    }
    row(MacText(node->mac), typeAndLan(NodeType(*node), lans), node->frames(),
        newest != nullptr ? std::to_string(newest->sequence) : "-", node->missing(), node->repeats(),
        node->restarts(), node->meanInterval(), node->largestInterval(), now - node->last, StateName(node->state));
    if (lanLines) {
      for (const auto& lan : node->lans) {
        const Micros mean = lan.intervals ? lan.intervalSum / static_cast<Micros>(lan.intervals) : 0;
        // Its name under LAN where it fits, else from under TYPE on.
        std::string name(1, ' ');
        name += table.LanName(lan.key);
        row("", name.size() <= kLanWidth ? typeAndLan("", name) : Fit(name, 18), lan.frames,
            lan.hasSequence ? std::to_string(lan.sequence) : "-", lan.missed, lan.repeats, lan.restarts, mean,
            lan.intervalMax, now - lan.last, lan.conflict ? "confl" : lan.lagging ? "lag" : "");
      }
    }
    ++shown;
  }
  if (shown < rows.size()) {
    snprintf(text, sizeof text, "... %zu more nodes", rows.size() - shown);
    lines.push_back(text);
  }
  for (const MalformedSource* source : table.MalformedSources()) {
    // Each malformed source takes one line while room remains, whatever the node lines left.
    if (lines.size() + 1 > maxLines) break;
    // So many frames (4 columns at most), and why the last one was unsound.
    snprintf(text, sizeof text, "malformed from %s (%s): %s", MacText(source->source).c_str(),
             ShortCount(source->frames, 4).c_str(), DescribeMalformed(source->lastResult).c_str());
    lines.push_back(Fit(text, kTableWidth));
  }
  // Frames counted for their node although a size check failed, and
  // captures that cut frames short: said, not hidden.
  for (const Node* node : rows) {
    // Once the lines are full this only skips; nothing more is added.
    if (node->sizeFlagged == 0 || lines.size() + 1 > maxLines) continue;
    snprintf(text, sizeof text, "size flagged for %s (%s): LSDU size in trailer or tag is wrong",
             MacText(node->mac).c_str(), ShortCount(node->sizeFlagged, 4).c_str());
    lines.push_back(Fit(text, kTableWidth));
  }
  for (size_t i = 0; i < table.Interfaces().size() && i < 64; ++i) {
    // CutInterfaces is a mask read like node.interfaces: bit i marks table.Interfaces()[i].
    if ((table.CutInterfaces() >> i & 1) == 0 || lines.size() + 1 > maxLines) continue;
    lines.push_back(Fit("capture of " + table.Interfaces()[i] + " cuts frames short: their LAN and numbers not judged",
                        kTableWidth));
  }
  return lines;
}

}  // namespace beaconwatch
