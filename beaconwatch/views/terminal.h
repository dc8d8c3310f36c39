// SPDX-License-Identifier: Apache-2.0
// The node table on standard output, as wide as the terminal (or as
// $COLUMNS says, when standard output is none), and on a terminal redrawn
// in place, from the top of the screen, as high as it is.
#pragma once

#include <string>

#include "beaconwatch/judge/node_table.h"
#include "beaconwatch/views/report.h"

namespace beaconwatch {

// Writes the table under `title`; `inPlace`: over the last one drawn.
void DrawTable(const NodeTable& table, Micros now, const std::string& title, TableView view, bool inPlace,
               const LanJudge* lans = nullptr);

}  // namespace beaconwatch
