// BeaconWatch's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "beaconwatch/node_table.h"

namespace beaconwatch {

struct Options {
  std::vector<std::string> interfaces;  // live capture on these
  std::string readFile;                 // or a capture file
  std::string configFile;               // or, as a service, the pairs and exporters of this file
  bool check = false;                   // with configFile: check it and end
  bool json = false;
  bool frames = false;     // with json: one object per supervision frame too
  Micros once = 0;         // print once after this long, then end; 0: run on
  Micros snapshotEvery = 5 * kSecond;
  TableSettings table;
  std::string agentx;      // serve the table over SNMP: the master agent's AgentX socket
  bool help = false;
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is sound
};

ParseResult ParseOptions(int argc, char** argv);
// Seconds as a decimal number, more than 0 and at most a year.
std::optional<Micros> ParseSeconds(const std::string& text);
const char* UsageText();

}  // namespace beaconwatch
