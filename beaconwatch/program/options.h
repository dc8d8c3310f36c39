// SPDX-License-Identifier: Apache-2.0
// BeaconWatch's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "beaconwatch/judge/node_table.h"
#include "beaconwatch/views/report.h"

namespace beaconwatch {

// Which supervision frames count: those of these nodes (their MAC or the
// Ethernet source) and of these VLANs (0: untagged). Empty: all.
struct FrameFilter {
  std::vector<Mac> nodes;
  std::vector<uint16_t> vlans;
  bool Passes(const DecodedFrame& frame) const;
};

struct Options {
  std::vector<std::string> interfaces;  // live capture on these
  std::vector<std::string> readFiles;   // or capture files ("-": standard input), merged in time order
  std::string configFile;               // or, as a service, the pairs and exporters of this file
  bool check = false;                   // with configFile: check it and end
  bool json = false;
  bool frames = false;     // with json: one object per supervision frame too
  Micros once = 0;         // print once after this long, then end; 0: run on
  Micros snapshotEvery = 5 * kSecond;
  TableSettings table;
  TableView view;
  FrameFilter filter;
  uint64_t count = 0;     // end after so many supervision frames; 0: no end
  std::string writeFile;  // keep the supervision frames heard in this pcapng file ("-": standard output)
  // --lan: the LAN ('A' or 'B') of an interface, a file, or an interface
  // named inside the files, as given; what is not named here has the LAN
  // its place gives (the first named A, the second B) or none.
  std::vector<std::pair<std::string, char>> lans;
  std::string captureFilter;  // with readFiles: the words after the options, a libpcap filter
  std::string agentx;      // serve the table over SNMP: the master agent's AgentX socket
  std::optional<Mac> retire;  // ask the running service to retire this node
  std::string pair;           // with retire: of this pair only
  bool help = false;
  bool version = false;
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is sound
};

ParseResult ParseOptions(int argc, char** argv);
// The LAN --lan gives `name` ('A', 'B'), else 0.
char NamedLan(const Options& options, const std::string& name);
// Seconds as a decimal number, more than 0 and at most a year.
std::optional<Micros> ParseSeconds(const std::string& text);
const char* UsageText();

}  // namespace beaconwatch
