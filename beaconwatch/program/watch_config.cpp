// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/watch_config.h"

#include <net/if.h>

#include <algorithm>
#include <charconv>

namespace beaconwatch {
namespace {

std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// A comment starts with '#' or ';' at the start of a line or after a blank.
std::string_view WithoutComment(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == '#' || line[i] == ';') && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
    const size_t begin = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',') ++i;
    if (i > begin) words.emplace_back(text.substr(begin, i - begin));
  }
  return words;
}

// Pair names become label values and parts of the status line: short, plain.
bool IsPairName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxPairNameLength &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
         });
}

}  // namespace

bool IsInterfaceName(std::string_view name) {
  return !name.empty() && name.size() < IF_NAMESIZE && name.find('/') == std::string_view::npos &&
         name.find_first_of(" \t\n") == std::string_view::npos;
}

namespace {

enum class Section { None, Pair, Exporters, Service };

// A configuration being read line by line: what it holds so far, where the
// reading is, and the first fault.
struct ConfigReading {
  ConfigResult result;
  Section section = Section::None;
  size_t number = 0;                  // of the line being read, from 1
  std::vector<std::string> seenKeys;  // in the current section

  WatchConfig& config() { return result.config; }

  // The first fault only; nothing of the file is kept (at the end: the
  // caller's loops still refer to the pair being read).
  void Fail(const std::string& why) {
    if (result.error.empty()) result.error = "line " + std::to_string(number) + ": " + why;
  }

  // One line, without its comment and blanks: nothing, a section header or a key.
  void Line(std::string_view line) {
    if (line.empty()) return;
    if (line.front() == '[') return Header(line);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return Fail("'" + std::string(line) + "' is no 'key = value'");
    const std::string key(Trim(line.substr(0, equals)));
    const std::string_view value = Trim(line.substr(equals + 1));
    if (section == Section::None) return Fail("'" + key + "' before any section");
    // expect adds to the nodes named before.
    if (key != "expect" && std::find(seenKeys.begin(), seenKeys.end(), key) != seenKeys.end()) {
      return Fail("'" + key + "' given twice in one section");
    }
    seenKeys.push_back(key);
    if (section == Section::Pair) {
      PairKey(key, value);
    } else if (section == Section::Service) {
      ServiceKey(key, value);
    } else {
      ExportersKey(key, value);
    }
  }

  // [exporters] or [pair NAME].
  void Header(std::string_view line) {
    if (line.back() != ']') return Fail("a section header ends with ']'");
    const std::vector<std::string> words = Words(line.substr(1, line.size() - 2));
    seenKeys.clear();
    if (words.size() == 1 && words[0] == "exporters") {
      section = Section::Exporters;
    } else if (words.size() == 1 && words[0] == "service") {
      section = Section::Service;
    } else if (words.size() == 2 && words[0] == "pair") {
      NewPair(words[1]);
    } else {
      Fail("unknown section " + std::string(line) + " (give [pair NAME], [exporters] or [service])");
    }
  }

  // [pair NAME]: a new pair, its name short, plain and not taken yet.
  void NewPair(const std::string& name) {
    WatchConfig& c = config();
    if (!IsPairName(name)) {
      Fail("pair name '" + name + "': up to " + std::to_string(kMaxPairNameLength) +
           " letters, digits, '-', '_' or '.'");
    } else if (std::any_of(c.pairs.begin(), c.pairs.end(), [&](const PairConfig& pair) { return pair.name == name; })) {
      Fail("pair '" + name + "' is named twice");
    } else if (c.pairs.size() == kMaxPairs) {
      Fail("at most " + std::to_string(kMaxPairs) + " pairs");
    } else {
      c.pairs.emplace_back().name = name;
      section = Section::Pair;
    }
  }

  // In [pair NAME], interfaces = one or two interfaces, each in no other
  // pair; lan = A or B, the LAN of a pair's one interface.
  void PairKey(const std::string& key, std::string_view value) {
    PairConfig& pair = config().pairs.back();
    if (key == "lan") {
      if (value != "A" && value != "B" && value != "a" && value != "b") {
        return Fail("pair '" + pair.name + "': lan: give A or B");
      }
      pair.lan = static_cast<char>(value[0] & ~0x20);
      if (pair.interfaces.size() == 2) return Fail(OneInterfaceLan(pair));
      return;
    }
    if (key == "expect") {
      for (const std::string& word : Words(value)) {
        const auto mac = ParseMac(word);
        if (!mac) return Fail("pair '" + pair.name + "': expect: '" + word + "' is no MAC (give 02:00:5e:00:00:01)");
        pair.expect.push_back(*mac);
      }
      if (pair.expect.size() > kMaxExpected) {
        return Fail("pair '" + pair.name + "' expects more than " + std::to_string(kMaxExpected) + " nodes");
      }
      return;
    }
    if (key == "expect-file") {
      if (value.empty() || value.front() != '/') return Fail("expect-file: give an absolute path");
      pair.expectFile = std::string(value);
      return;
    }
    if (key != "interfaces") return Fail("unknown key '" + key + "' in [pair " + pair.name + "]");
    pair.interfaces = Words(value);
    if (pair.lan != 0 && pair.interfaces.size() == 2) return Fail(OneInterfaceLan(pair));
    if (pair.interfaces.empty() || pair.interfaces.size() > 2) {
      return Fail("pair '" + pair.name + "': give one or two interfaces (LAN A and LAN B)");
    }
    if (pair.interfaces.size() == 2 && pair.interfaces[0] == pair.interfaces[1]) {
      return Fail("pair '" + pair.name + "': interface " + pair.interfaces[0] + " named twice");
    }
    for (const std::string& name : pair.interfaces) {
      if (!IsInterfaceName(name)) return Fail("'" + name + "' is no interface name");
      if (name == "any") return Fail("pair '" + pair.name + "': name its interfaces, not any");
      if (const PairConfig* other = EarlierPairWith(name)) {
        return Fail("interface " + name + " is in pair '" + other->name + "' already");
      }
    }
  }

  static std::string OneInterfaceLan(const PairConfig& pair) {
    return "pair '" + pair.name + "': lan is for a pair of one interface (of two, the first is LAN A, the second B)";
  }

  // The pair before the one being read that has interface `name`, if any.
  const PairConfig* EarlierPairWith(const std::string& name) {
    const std::vector<PairConfig>& pairs = config().pairs;
    for (size_t other = 0; other + 1 < pairs.size(); ++other) {
      const auto& taken = pairs[other].interfaces;
      if (std::find(taken.begin(), taken.end(), name) != taken.end()) return &pairs[other];
    }
    return nullptr;
  }

  // In [exporters], metrics = an address to listen on, agentx = a socket; none: off.
  void ExportersKey(const std::string& key, std::string_view value) {
    WatchConfig& c = config();
    if (key == "metrics") {
      std::string why;
      if (value.empty() || value == "none") {
        c.metrics = false;
      } else if (!ParseListenAddress(value, c.metricsAddress, why)) {
        Fail("metrics " + why);
      } else {
        c.metrics = true;
      }
    } else if (key == "agentx") {
      if (value == "none") {
        c.agentxSocket.clear();
      } else if (value.empty() || value.front() != '/') {
        Fail("agentx: give the master agent's socket as an absolute path, or none");
      } else {
        c.agentxSocket = std::string(value);
      }
    } else {
      Fail("unknown key '" + key + "' in [exporters]");
    }
  }

  // In [service], state = the file of the nodes' memory (none: no memory);
  // forget-after = how long a forgotten node nobody expects stays.
  void ServiceKey(const std::string& key, std::string_view value) {
    WatchConfig& c = config();
    if (key == "state") {
      if (value == "none") {
        c.stateFile.clear();
      } else if (value.empty() || value.front() != '/') {
        Fail("state: give the file as an absolute path, or none");
      } else {
        c.stateFile = std::string(value);
      }
    } else if (key == "forget-after") {
      const auto duration = ParseDuration(value);
      if (!duration) return Fail("forget-after: give a time such as 1d, 12h, 30m, 90s, or 0 for never");
      c.leaveAfter = *duration;
    } else {
      Fail("unknown key '" + key + "' in [service]");
    }
  }
};

// The checks once every line is read: the first fault, or "".
std::string WholeFileError(const WatchConfig& config) {
  for (const PairConfig& pair : config.pairs) {
    if (pair.interfaces.empty()) return "pair '" + pair.name + "' names no interfaces";
  }
  return "";
}

}  // namespace

std::optional<Micros> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Micros unit = kSecond;
  switch (text.back()) {
    case 's': unit = kSecond; break;
    case 'm': unit = 60 * kSecond; break;
    case 'h': unit = 3600 * kSecond; break;
    case 'd': unit = 86400 * kSecond; break;
    default: unit = 0;
  }
  if (unit != 0) {
    text.remove_suffix(1);
  } else {
    unit = kSecond;
  }
  uint64_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // At most ten years: a time, not a number that overflows.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      count > static_cast<uint64_t>(3650 * 86400 * kSecond / unit)) {
    return std::nullopt;
  }
  return static_cast<Micros>(count) * unit;
}

std::string ParseExpectFile(std::string_view text, std::vector<Mac>& macs) {
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    const std::string_view line = Trim(WithoutComment(text.substr(start, end - start)));
    start = end + 1;
    if (line.empty()) continue;
    const auto mac = ParseMac(line);
    if (!mac) return "line " + std::to_string(number) + ": '" + std::string(line) + "' is no MAC";
    if (macs.size() == kMaxExpected) return "more than " + std::to_string(kMaxExpected) + " nodes";
    macs.push_back(*mac);
  }
  return "";
}

ConfigResult ParseWatchConfig(std::string_view text) {
  ConfigReading reading;
  size_t start = 0;
  while (start <= text.size() && reading.result.error.empty()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++reading.number;
    reading.Line(Trim(WithoutComment(text.substr(start, end - start))));
    start = end + 1;
  }
  ConfigResult& result = reading.result;
  if (result.error.empty()) result.error = WholeFileError(result.config);
  if (!result.error.empty()) result.config = {};
  return result;
}

}  // namespace beaconwatch
