// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "beaconwatch/program/watch_config.h"

namespace beaconwatch {
namespace {

constexpr size_t kMaxInterfaces = 64;  // one bit each in a node's record
constexpr double kMaxSeconds = 365.0 * 24 * 3600;

std::optional<size_t> ParseCount(const std::string& text) {
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 10'000'000) return std::nullopt;
  return value;
}

// "--json" of "--json=1": an option that exists, given a value it does not
// take (getopt_long also knows it by any unambiguous abbreviation).
bool TakesNoValue(const std::string& written, const option* options) {
  if (written.rfind("--", 0) != 0 || written.size() < 3) return false;
  const std::string name = written.substr(2);
  const option* found = nullptr;
  for (const option* o = options; o->name != nullptr; ++o) {
    if (name == o->name) return o->has_arg == no_argument;
    if (std::string_view(o->name).substr(0, name.size()) == name) {
      if (found != nullptr) return false;  // ambiguous
      found = o;
    }
  }
  return found != nullptr && found->has_arg == no_argument;
}

// "02:00:5e:00:00:01" or with dashes, any case.
std::optional<Mac> ParseMac(const std::string& text) {
  Mac mac{};
  if (text.size() != 17) return std::nullopt;
  for (size_t i = 0; i < 6; ++i) {
    const size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':' && text[at - 1] != '-') return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    if (ec != std::errc() || end != text.data() + at + 2) return std::nullopt;
    mac[i] = static_cast<uint8_t>(value);
  }
  return mac;
}

// A capture file given where an interface belongs.
bool LooksLikeFile(const std::string& name) {
  if (name.find('/') != std::string::npos) return true;
  for (const char* suffix : {".pcap", ".pcapng", ".cap", ".gz"}) {
    const std::string_view s(suffix);
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return true;
  }
  return false;
}

}  // namespace

bool FrameFilter::Passes(const DecodedFrame& frame) const {
  if (!nodes.empty() &&
      std::find(nodes.begin(), nodes.end(), frame.macA) == nodes.end() &&
      std::find(nodes.begin(), nodes.end(), frame.source) == nodes.end() &&
      !(frame.hasVdan && std::find(nodes.begin(), nodes.end(), frame.vdan) != nodes.end())) {
    return false;
  }
  if (!vlans.empty()) {
    const uint16_t vlan = frame.vlanCount == 0 ? 0 : frame.vlanIds[frame.vlanCount - 1];
    if (std::find(vlans.begin(), vlans.end(), vlan) == vlans.end()) return false;
  }
  return true;
}

std::optional<Micros> ParseSeconds(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0 ||
      value > kMaxSeconds) {
    return std::nullopt;
  }
  const auto micros = static_cast<Micros>(std::llround(value * 1e6));
  if (micros <= 0) return std::nullopt;
  return micros;
}

const char* UsageText() {
  return "Usage: BeaconWatch [OPTION]... INTERFACE...\n"
         "       BeaconWatch [OPTION]... --read FILE [--read FILE]...\n"
         "       BeaconWatch [--forget SECONDS] [--max-nodes N] --config FILE [--check]\n"
         "Shows every node that announces itself with IEC 62439-3 supervision frames:\n"
         "its LANs, how regularly its frames come and whether their numbering is\n"
         "continuous. Listens on the interfaces, or reads pcap or pcapng files.\n"
         "\n"
         "  -i, --interface IFACE  listen on IFACE (as a name after the options)\n"
         "  -r, --read FILE        read a capture file, with its own timestamps: pcap or\n"
         "                         pcapng, Ethernet or Linux cooked, gzip-compressed or\n"
         "                         not; - is standard input. Several files (one per\n"
         "                         LAN) are read together in time order\n"
         "  -c, --count N          end after N supervision frames\n"
         "  -w, --write FILE       keep the supervision frames heard in FILE (pcapng)\n"
         "      --node MAC         only the frames of this node (repeatable)\n"
         "      --vlan ID          only the frames of this VLAN, 0 for untagged\n"
         "                         (repeatable)\n"
         "      --problems         show only the nodes with a problem\n"
         "      --sort KEY         order the nodes by mac, type, frames, lost, age or\n"
         "                         state (mac)\n"
         "      --config FILE      run as a service: the LAN pairs and exporters of FILE\n"
         "                         (/etc/beaconwatch/beaconwatch.conf); SIGHUP re-reads it\n"
         "      --check            with --config: check FILE and end (0: sound, 1: sound\n"
         "                         but names no pair, 2: not sound)\n"
         "  -j, --json             newline-delimited JSON: one object per event and a\n"
         "                         snapshot of the table every few seconds\n"
         "      --frames           with --json: one object per supervision frame too\n"
         "  -1, --once SECONDS     print the table (or the JSON snapshot) once after\n"
         "                         SECONDS, then end (0 with --read: the file's end)\n"
         "      --forget SECONDS   forget a node after SECONDS without a frame (60)\n"
         "      --snapshot SECONDS JSON snapshot period (5)\n"
         "      --max-nodes N      the most nodes kept; the oldest forgotten go first\n"
         "                         (10000)\n"
         "      --agentx SOCKET    serve the table over SNMP (IEC-62439-3-MIB) as an\n"
         "                         AgentX subagent of the master agent at SOCKET\n"
         "                         (snmpd's agentXSocket, e.g. /var/agentx/master)\n"
         "  -h, --help             show this help and end\n"
         "      --version          show the version and end\n"
         "\n"
         "On a terminal the table is redrawn every second; otherwise it is printed\n"
         "when BeaconWatch ends (SIGINT, SIGTERM, --once, or the end of the file).\n"
         "Exit status: 0, also when the reader of the output has gone (a closed\n"
         "pipe); 1 when an interface or the file cannot be opened (with --config:\n"
         "the metrics endpoint cannot listen); 2 on a bad command line or a\n"
         "configuration file that is not sound; 3 when the output cannot be written\n"
         "(a full disk).\n";
}

ParseResult ParseOptions(int argc, char** argv) {
  enum { kFrames = 256, kForget, kSnapshot, kMaxNodes, kNode, kVlan, kProblems, kSort, kVersion, kCheck, kConfig, kAgentx };
  static const option kLong[] = {
      {"read", required_argument, nullptr, 'r'},     {"json", no_argument, nullptr, 'j'},
      {"frames", no_argument, nullptr, kFrames},     {"once", required_argument, nullptr, '1'},
      {"forget", required_argument, nullptr, kForget}, {"snapshot", required_argument, nullptr, kSnapshot},
      {"max-nodes", required_argument, nullptr, kMaxNodes}, {"help", no_argument, nullptr, 'h'},
      {"interface", required_argument, nullptr, 'i'}, {"count", required_argument, nullptr, 'c'},
      {"write", required_argument, nullptr, 'w'},     {"node", required_argument, nullptr, kNode},
      {"vlan", required_argument, nullptr, kVlan},    {"problems", no_argument, nullptr, kProblems},
      {"sort", required_argument, nullptr, kSort},    {"version", no_argument, nullptr, kVersion},
      {"config", required_argument, nullptr, kConfig},   {"check", no_argument, nullptr, kCheck},
      {"agentx", required_argument, nullptr, kAgentx},
      {nullptr, 0, nullptr, 0}};
  ParseResult result;
  Options& o = result.options;
  auto seconds = [&](const char* name, Micros& into) {
    const auto value = ParseSeconds(optarg);
    if (!value) {
      result.error = std::string("invalid ") + name + " '" + optarg + "': give seconds, more than 0";
      return false;
    }
    into = *value;
    return true;
  };
  bool onceZero = false;
  optind = 0;  // a fresh scan, also when called more than once
  opterr = 0;
  int c = 0;
  while ((c = getopt_long(argc, argv, ":r:j1:hi:c:w:", kLong, nullptr)) != -1) {
    switch (c) {
      case 'r':
        o.readFiles.emplace_back(optarg);
        if (o.readFiles.back().empty()) result.error = "--read needs a file name";
        break;
      case 'i':
        o.interfaces.emplace_back(optarg);
        break;
      case 'c':
        if (const auto count = ParseCount(optarg)) {
          o.count = *count;
        } else {
          result.error = std::string("invalid --count '") + optarg + "': give a count from 1 to 10000000";
        }
        break;
      case 'w':
        o.writeFile = optarg;
        if (o.writeFile.empty()) result.error = "--write needs a file name";
        break;
      case kNode:
        if (const auto mac = ParseMac(optarg)) {
          o.filter.nodes.push_back(*mac);
        } else {
          result.error = std::string("invalid --node '") + optarg + "': give a MAC address as 02:00:5e:00:00:01";
        }
        break;
      case kVlan: {
        unsigned vlan = 0;
        const std::string text = optarg;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), vlan);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty() || vlan > 4095) {
          result.error = "invalid --vlan '" + text + "': give a VLAN id from 0 (untagged) to 4095";
        } else {
          o.filter.vlans.push_back(static_cast<uint16_t>(vlan));
        }
        break;
      }
      case kProblems:
        o.view.problemsOnly = true;
        break;
      case kSort:
        if (const auto key = ParseSortKey(optarg)) {
          o.view.sort = *key;
        } else {
          result.error = std::string("invalid --sort '") + optarg + "': give mac, type, frames, lost, age or state";
        }
        break;
      case kVersion:
        o.version = true;
        return result;
      case kConfig:
        o.configFile = optarg;
        if (o.configFile.empty()) result.error = "--config needs a file name";
        break;
      case kCheck:
        o.check = true;
        break;
      case 'j':
        o.json = true;
        break;
      case kFrames:
        o.frames = true;
        break;
      case '1':
        // 0: reading a file, its end (as without --once); live it means nothing.
        onceZero = std::string(optarg) == "0";
        if (!onceZero) seconds("--once time", o.once);
        break;
      case kForget:
        seconds("--forget time", o.table.forgetAfter);
        break;
      case kSnapshot:
        seconds("--snapshot period", o.snapshotEvery);
        break;
      case kMaxNodes:
        if (const auto count = ParseCount(optarg)) {
          o.table.maxNodes = *count;
        } else {
          result.error = std::string("invalid --max-nodes '") + optarg + "': give a count from 1 to 10000000";
        }
        break;
      case kAgentx:
        o.agentx = optarg;
        if (o.agentx.empty()) result.error = "--agentx needs the master agent's socket";
        break;
      case 'h':
        o.help = true;
        return result;
      default: {
        // Long options as written, short ones by their letter.
        const std::string written = argv[optind - 1];
        const std::string option = written.rfind("--", 0) == 0 ? written.substr(0, written.find('='))
                                   : optopt > 0 && optopt < 128 ? std::string("-") + static_cast<char>(optopt)
                                                                : written;
        result.error = c == ':'               ? "option " + option + " needs a value"
                       : written.find('=') != std::string::npos && TakesNoValue(option, kLong)
                           ? "option " + option + " takes no value"
                                                     : "unknown option " + option;
        break;
      }
    }
    if (!result.error.empty()) return result;
  }
  for (int i = optind; i < argc; ++i) o.interfaces.emplace_back(argv[i]);

  if (!o.configFile.empty()) {
    if (!o.readFiles.empty() || !o.interfaces.empty() || o.json || o.once != 0) {
      result.error = "--config takes its interfaces from the file: give no interfaces, --read, --json or --once";
    }
    return result;
  }
  if (o.check) {
    result.error = "--check needs --config";
  } else if (o.readFiles.empty() && o.interfaces.empty()) {
    result.error = "name at least one interface, or a capture file with --read";
  } else if (!o.readFiles.empty() && !o.interfaces.empty()) {
    result.error = "give either interfaces or --read, not both";
  } else if (onceZero && o.readFiles.empty()) {
    result.error = "--once 0 is for a capture file (its end); give the seconds to listen";
  } else if (!o.agentx.empty() && !o.readFiles.empty()) {
    result.error = "--agentx serves live captures, not a file read with --read";
  } else if (o.frames && !o.json) {
    result.error = "--frames needs --json";
  } else if (o.interfaces.size() > kMaxInterfaces) {
    result.error = "at most " + std::to_string(kMaxInterfaces) + " interfaces";
  } else if (o.readFiles.size() > kMaxInterfaces) {
    result.error = "at most " + std::to_string(kMaxInterfaces) + " files";
  }
  for (size_t i = 0; i < o.interfaces.size() && result.error.empty(); ++i) {
    const std::string& name = o.interfaces[i];
    if (!IsInterfaceName(name)) {
      result.error = "'" + name + "' is no interface name";
      if (LooksLikeFile(name)) result.error += "; to read a capture file, give --read " + name;
    } else if (std::find(o.interfaces.begin(), o.interfaces.begin() + static_cast<long>(i), name) !=
               o.interfaces.begin() + static_cast<long>(i)) {
      result.error = "interface " + name + " named twice: its frames would count twice";
    }
  }
  for (size_t i = 0; i < o.readFiles.size() && result.error.empty(); ++i) {
    const std::string& name = o.readFiles[i];
    if (std::find(o.readFiles.begin(), o.readFiles.begin() + static_cast<long>(i), name) !=
        o.readFiles.begin() + static_cast<long>(i)) {
      result.error = "file " + name + " named twice: its frames would count twice";
    }
  }
  return result;
}

}  // namespace beaconwatch
