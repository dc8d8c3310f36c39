// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/watch_config.h"

#include <net/if.h>

#include <algorithm>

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

ConfigResult ParseWatchConfig(std::string_view text) {
  ConfigResult result;
  WatchConfig& config = result.config;
  enum class Section { None, Pair, Exporters } section = Section::None;
  size_t number = 0;
  std::vector<std::string> seenKeys;  // in the current section
  // The first fault only; nothing of the file is kept (at the end: the
  // caller's loops still refer to the pair being read).
  auto fail = [&](const std::string& why) {
    if (result.error.empty()) result.error = "line " + std::to_string(number) + ": " + why;
  };
  size_t start = 0;
  while (start <= text.size() && result.error.empty()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(WithoutComment(text.substr(start, end - start)));
    ++number;
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        fail("a section header ends with ']'");
        break;
      }
      const std::vector<std::string> words = Words(line.substr(1, line.size() - 2));
      seenKeys.clear();
      if (words.size() == 1 && words[0] == "exporters") {
        section = Section::Exporters;
      } else if (words.size() == 2 && words[0] == "pair") {
        if (!IsPairName(words[1])) {
          fail("pair name '" + words[1] + "': up to " + std::to_string(kMaxPairNameLength) +
               " letters, digits, '-', '_' or '.'");
        } else if (std::any_of(config.pairs.begin(), config.pairs.end(),
                               [&](const PairConfig& pair) { return pair.name == words[1]; })) {
          fail("pair '" + words[1] + "' is named twice");
        } else if (config.pairs.size() == kMaxPairs) {
          fail("at most " + std::to_string(kMaxPairs) + " pairs");
        } else {
          config.pairs.push_back({words[1], {}});
          section = Section::Pair;
        }
      } else {
        fail("unknown section " + std::string(line) + " (give [pair NAME] or [exporters])");
      }
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      fail("'" + std::string(line) + "' is no 'key = value'");
      break;
    }
    const std::string key(Trim(line.substr(0, equals)));
    const std::string_view value = Trim(line.substr(equals + 1));
    if (section == Section::None) {
      fail("'" + key + "' before any section");
      break;
    }
    if (std::find(seenKeys.begin(), seenKeys.end(), key) != seenKeys.end()) {
      fail("'" + key + "' given twice in one section");
      break;
    }
    seenKeys.push_back(key);
    if (section == Section::Pair && key == "interfaces") {
      PairConfig& pair = config.pairs.back();
      pair.interfaces = Words(value);
      if (pair.interfaces.empty() || pair.interfaces.size() > 2) {
        fail("pair '" + pair.name + "': give one or two interfaces (LAN A and LAN B)");
      } else if (pair.interfaces.size() == 2 && pair.interfaces[0] == pair.interfaces[1]) {
        fail("pair '" + pair.name + "': interface " + pair.interfaces[0] + " named twice");
      }
      for (const std::string& name : pair.interfaces) {
        if (!result.error.empty()) break;
        if (!IsInterfaceName(name)) {
          fail("'" + name + "' is no interface name");
          break;
        }
        for (size_t other = 0; other + 1 < config.pairs.size(); ++other) {
          const auto& taken = config.pairs[other].interfaces;
          if (std::find(taken.begin(), taken.end(), name) != taken.end()) {
            fail("interface " + name + " is in pair '" + config.pairs[other].name + "' already");
            break;
          }
        }
      }
    } else if (section == Section::Exporters && key == "metrics") {
      std::string why;
      if (value.empty() || value == "none") {
        config.metrics = false;
      } else if (!ParseListenAddress(value, config.metricsAddress, why)) {
        fail("metrics " + why);
      } else {
        config.metrics = true;
      }
    } else if (section == Section::Exporters && key == "agentx") {
      if (value == "none") {
        config.agentxSocket.clear();
      } else if (value.empty() || value.front() != '/') {
        fail("agentx: give the master agent's socket as an absolute path, or none");
      } else {
        config.agentxSocket = std::string(value);
      }
    } else {
      fail("unknown key '" + key + "' in " +
           (section == Section::Pair ? "[pair " + config.pairs.back().name + "]" : std::string("[exporters]")));
    }
  }
  if (result.error.empty()) {
    for (const PairConfig& pair : config.pairs) {
      if (pair.interfaces.empty()) {
        result.error = "pair '" + pair.name + "' names no interfaces";
        break;
      }
    }
  }
  if (!result.error.empty()) result.config = {};
  return result;
}

}  // namespace beaconwatch
