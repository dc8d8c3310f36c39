// What BeaconWatch shows: JSON objects for events, frames and snapshots,
// and the table as lines of at most 80 columns.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "beaconwatch/node_table.h"

namespace beaconwatch {

inline constexpr size_t kTableWidth = 80;

// "unknown TLV 40", "PRP trailer size 50, frame gives 52", ...
std::string DescribeMalformed(const DecodeResult& result);

nlohmann::json EventJson(const Event& event, const NodeTable& table);
// One decoded supervision frame; `number` counts every frame of the input
// from 1.
nlohmann::json FrameJson(const DecodedFrame& frame, uint64_t number, const std::string& interface, Micros time);
// The snapshot of the whole table, one JSON object, handed to `write` in
// pieces (one per node) so that a large table never stands in memory twice.
void WriteSnapshot(const NodeTable& table, Micros now, uint64_t dropped,
                   const std::function<void(const std::string&)>& write);
std::string SnapshotText(const NodeTable& table, Micros now, uint64_t dropped);

// The table for a person: a title line, a header, one line per node (and
// one per LAN under a node heard on more than one), then the sources of
// malformed frames; at most `maxLines` lines, none wider than 80 columns.
std::vector<std::string> TableLines(const NodeTable& table, Micros now, const std::string& title, size_t maxLines);

}  // namespace beaconwatch
