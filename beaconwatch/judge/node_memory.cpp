// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/judge/node_memory.h"

#include <charconv>
#include <cstdio>

namespace beaconwatch {
namespace {

// ReadNodeMemory accepts only text whose first line is exactly this word and kNodeMemoryVersion,
// as two fields.
constexpr std::string_view kMagic = "beaconwatch-nodes";

struct RoleName {
  Role role;
  std::string_view name;
};
// One table serves both ways: NodeLine writes a role's name from it, and ParseNode refuses a line
// whose fourth field names none of these.
constexpr RoleName kRoles[] = {{Role::Dan, "dan"}, {Role::RedBox, "redbox"}, {Role::Vdan, "vdan"}};
// Only these states are read back. Memory() skips Missing nodes, so a line with any other state is
// refused.
constexpr NodeState kKeptStates[] = {NodeState::Alive, NodeState::Late, NodeState::Forgotten};

// Seconds with their microseconds: "1765650000.123456".
std::string TimeText(Micros micros) {
  // The seconds and a six-digit fraction: 1765650000123456 microseconds gives "1765650000.123456".
  char text[40];
  snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(micros / kSecond),
           static_cast<long long>(micros % kSecond));
  return text;
}

bool ParseTime(std::string_view text, Micros& micros) {
  const size_t dot = text.find('.');
  // Exactly six digits after the dot, so "5.12" and text with no dot are refused.
  if (dot == std::string_view::npos || text.size() - dot - 1 != 6) return false;
  long long seconds = 0;
  long long fraction = 0;
  const char* end = text.data() + dot;
  // Up to the end of the year 9999: far from where adding a time could overflow.
  if (auto [p, ec] = std::from_chars(text.data(), end, seconds); ec != std::errc() || p != end || seconds < 0 ||
                                                                 seconds > 253'402'300'799) {
    return false;
  }
  end = text.data() + text.size();
  if (auto [p, ec] = std::from_chars(text.data() + dot + 1, end, fraction); ec != std::errc() || p != end ||
                                                                            fraction < 0) {
    return false;
  }
  // "1765650000.000042" gives 1765650000 * kSecond + 42.
  micros = seconds * kSecond + fraction;
  return true;
}

// Splits on runs of spaces only and never yields an empty field, so the writer's single spaces and
// a hand-edited double space read alike.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t begin = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > begin) fields.push_back(line.substr(begin, i - begin));
  }
  return fields;
}

// A name that stands as one field: a pair's or an interface's.
bool IsName(std::string_view name) {
  // Up to 64 bytes, with no space, control byte, DEL or '/', since '/' separates the parts of a
  // LAN field and spaces separate fields.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (c <= ' ' || c == '/' || c == 0x7f) return false;
  }
  return true;
}

std::string LanText(const RememberedLan& lan) {
  // A known letter gives "A/eth1/1765650000.123456"; an unknown letter is written as '-'.
  return std::string(1, lan.letter != 0 ? lan.letter : '-') + "/" + lan.interface + "/" + TimeText(lan.last);
}

bool ParseLan(std::string_view text, RememberedLan& lan) {
  // The letter, then '/', then the interface up to the next '/', then the time. "A/x" is too
  // short, and the interface and time are checked as above.
  if (text.size() < 4 || text[1] != '/') return false;
  if (text[0] != 'A' && text[0] != 'B' && text[0] != '-') return false;
  lan.letter = text[0] == '-' ? 0 : text[0];
  const size_t slash = text.find('/', 2);
  if (slash == std::string_view::npos) return false;
  lan.interface = std::string(text.substr(2, slash - 2));
  return IsName(lan.interface) && ParseTime(text.substr(slash + 1), lan.last);
}

// One node's line: its pair, then the node.
std::string NodeLine(const std::string& pair, const RememberedNode& node) {
  std::string role;
  for (const RoleName& r : kRoles) {
    if (r.role == node.role) role = r.name;
  }
  std::string line = pair + " " + MacText(node.mac) + " " + std::to_string(node.nodeTlv) + " " + role + " " +
                     (node.hasRedBox ? MacText(node.redBox) : "-") + " " + std::string(StateName(node.state)) + " " +
                     TimeText(node.last);
  for (const RememberedLan& lan : node.lans) {
    const std::string text = " " + LanText(lan);
    // Whole LAN fields are dropped once the line would reach kMaxMemoryLine, because
    // ReadNodeMemory refuses any line that long.
    if (line.size() + text.size() >= kMaxMemoryLine) break;
    line += text;
  }
  return line;
}

// A node's line, or false.
bool ParseNode(const std::vector<std::string_view>& fields, std::string& pair, RememberedNode& node) {
  // Seven fixed fields come first. The LAN fields after them are optional.
  if (fields.size() < 7 || !IsName(fields[0])) return false;
  pair = std::string(fields[0]);
  const auto mac = ParseMac(fields[1]);
  if (!mac) return false;
  node.mac = *mac;
  unsigned tlv = 0;
  // The whole field must be a decimal number from 0 to 255.
  if (auto [p, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), tlv);
      ec != std::errc() || p != fields[2].data() + fields[2].size() || tlv > 255) {
    return false;
  }
  node.nodeTlv = static_cast<uint8_t>(tlv);
  bool knownRole = false;
  for (const RoleName& r : kRoles) {
    if (r.name == fields[3]) {
      node.role = r.role;
      knownRole = true;
    }
  }
  if (!knownRole) return false;
  // '-' stands for no RedBox. Any other text must be a MAC.
  node.hasRedBox = fields[4] != "-";
  if (node.hasRedBox) {
    const auto redBox = ParseMac(fields[4]);
    if (!redBox) return false;
    node.redBox = *redBox;
  }
  bool knownState = false;
  for (NodeState state : kKeptStates) {
    if (StateName(state) == fields[5]) {
      node.state = state;
      knownState = true;
    }
  }
  if (!knownState || !ParseTime(fields[6], node.last)) return false;
  // One bad LAN field refuses the whole node, not just that LAN.
  for (size_t i = 7; i < fields.size(); ++i) {
    RememberedLan lan;
    if (!ParseLan(fields[i], lan)) return false;
    node.lans.push_back(std::move(lan));
  }
  return true;
}

}  // namespace

std::string WriteNodeMemory(const std::vector<PairMemory>& pairs) {
  // The header comes first, then a comment line that the reader skips.
  std::string text = std::string(kMagic) + " " + std::to_string(kNodeMemoryVersion) + "\n";
  text += "# pair node tlv role redbox state last-seen lans (LAN/interface/last-seen)\n";
  size_t count = 0;
  for (const PairMemory& pair : pairs) {
    for (const RememberedNode& node : pair.nodes) {
      text += NodeLine(pair.pair, node) + "\n";
      ++count;
    }
  }
  // The closing count lets the reader tell a file cut after a whole line from a complete one.
  text += "end " + std::to_string(count) + "\n";
  return text;
}

NodeMemoryResult ReadNodeMemory(std::string_view text, size_t maxNodes) {
  NodeMemoryResult result;
  // Every failure drops all pairs read so far, so a caller never gets half a memory. A number of 0
  // means the reason has no "line" prefix.
  const auto fail = [&](size_t number, const std::string& why) {
    result.pairs.clear();
    result.error = (number != 0 ? "line " + std::to_string(number) + ": " : "") + why;
    return result;
  };
  // Room for every node's line, with the first line, a comment and the end.
  if (text.size() > (maxNodes + 3) * kMaxMemoryLine) return fail(0, "larger than the tables' memory can be");
  size_t start = 0;
  size_t number = 0;
  size_t count = 0;
  bool ended = false;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Even the last line must end with '\n'.
    if (end == std::string_view::npos) return fail(number + 1, "cut short (no end of line)");
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.size() >= kMaxMemoryLine) return fail(number, "longer than a line can be");
    const std::vector<std::string_view> fields = Fields(line);
    // The header is checked before the skip for blank and comment lines, so the first line can
    // never be a comment.
    if (number == 1) {
      if (fields.size() != 2 || fields[0] != kMagic) return fail(number, "no memory of BeaconWatch's nodes");
      if (fields[1] != std::to_string(kNodeMemoryVersion)) {
        return fail(number, "version " + std::string(fields[1]) + ", not " + std::to_string(kNodeMemoryVersion));
      }
      continue;
    }
    // After the end line, anything at all fails, even a blank or comment line.
    if (ended) return fail(number, "more after its end");
    if (line.empty() || line.front() == '#') continue;
    if (fields.size() == 2 && fields[0] == "end") {
      if (fields[1] != std::to_string(count)) return fail(number, "the end counts other nodes than there are");
      ended = true;
      continue;
    }
    std::string pair;
    RememberedNode node;
    if (!ParseNode(fields, pair, node)) return fail(number, "not a node as kept");
    // The count is checked after parsing, so a bad line is reported as bad rather than as one too
    // many.
    if (++count > maxNodes) return fail(number, "more nodes than the tables hold");
    // Only adjacent nodes of one pair are grouped. If a pair's nodes are split by another pair,
    // that pair yields two PairMemory entries.
    if (result.pairs.empty() || result.pairs.back().pair != pair) result.pairs.push_back({pair, {}});
    result.pairs.back().nodes.push_back(std::move(node));
  }
  // Text with no lines at all counts as no memory.
  if (number == 0) return fail(0, "empty");
  if (!ended) return fail(number, "cut short (no end line)");
  return result;
}

}  // namespace beaconwatch
