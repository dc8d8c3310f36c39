// SPDX-License-Identifier: Apache-2.0
// Room beaconwatch/program/: the command line, the configuration, the service
// loop and main. Uses every room of BeaconWatch; main.cpp also platform/process.
//
// BeaconWatch as a service: the LAN pairs and exporters of its
// configuration file, one node table per pair, all in one poll loop with
// the exporters' sockets; SIGHUP re-reads the file and keeps the tables.
#pragma once

#include <string>

#include "beaconwatch/judge/node_table.h"

namespace beaconwatch {

// --check: 0 when the file is sound and names a pair, 1 when it is sound
// and names none (nothing to watch), 2 when it is not sound, 4 when it
// names a metrics endpoint this process may not serve (no IP socket allowed,
// as in the unit without its metrics drop-in); says which.
int CheckConfigFile(const std::string& path);
// Runs until SIGTERM or SIGINT; 0 then; 2 when the configuration cannot be
// read or is not sound, 4 when it cannot be served (as --check), 1 when it
// cannot be put in place (the metrics endpoint cannot listen, ...).
int RunService(const std::string& path, const TableSettings& table);
// --retire: asks the running service to retire the node `mac` (of `pair`
// only, unless empty); says what came of it. 0 retired, 1 the service
// cannot be reached, 4 no such node, 5 the node is expected.
int RetireNode(const Mac& mac, const std::string& pair);

}  // namespace beaconwatch
