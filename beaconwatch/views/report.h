// SPDX-License-Identifier: Apache-2.0
// Room beaconwatch/views/: the terminal table, the JSON and the status line.
// Uses judge, wire and platform/process.
//
// What BeaconWatch shows: JSON objects for events, frames and snapshots,
// and the table as lines as wide as the terminal.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "beaconwatch/judge/lan_judge.h"
#include "beaconwatch/judge/node_table.h"

namespace beaconwatch {

inline constexpr size_t kTableWidth = 80;  // where no terminal tells its own

enum class SortKey : uint8_t { Mac, Type, Frames, Lost, Age, State };
std::optional<SortKey> ParseSortKey(std::string_view name);

// What of the table is shown, and how.
struct TableView {
  SortKey sort = SortKey::Mac;
  bool problemsOnly = false;  // only nodes with a problem
  size_t width = kTableWidth;
};

// The nodes shown, in the order shown.
std::vector<const Node*> ViewRows(const NodeTable& table, const TableView& view, Micros now);

// "unknown TLV 40", "PRP trailer size 50, frame gives 52", ...
std::string DescribeMalformed(const DecodeResult& result);

nlohmann::json EventJson(const Event& event, const NodeTable& table);
// One decoded supervision frame; `number` counts every frame of the input
// from 1.
nlohmann::json FrameJson(const DecodedFrame& frame, uint64_t number, const std::string& interface, Micros time);
// The snapshot of the whole table, one JSON object, handed to `write` in
// pieces (one per node) so that a large table never stands in memory twice.
// `extras`: keys the program adds of its own (its inputs' LANs, clock
// offsets), written first.
void WriteSnapshot(const NodeTable& table, Micros now, uint64_t dropped,
                   const std::function<void(const std::string&)>& write, const TableView& view = {},
                   const nlohmann::json& extras = nlohmann::json::object());
std::string SnapshotText(const NodeTable& table, Micros now, uint64_t dropped, const TableView& view = {});

// The table for a person: a title line, a header, one line per node where
// its LANs fit beside it (else one more per LAN under it), then the sources
// of malformed frames; at most `maxLines` lines, none wider than the view's
// width, and "... N more" wherever something had to be left out.
// `lans`: the pair's LANs as judged, a line under the count line.
std::vector<std::string> TableLines(const NodeTable& table, Micros now, const std::string& title, size_t maxLines,
                                    const TableView& view = {}, const LanJudge* lans = nullptr);

// Whether the pair is a ring (HSR: its two interfaces are the ring's
// ports), as most of its nodes say.
bool RingPair(const NodeTable& table);
// The pair's LANs as judged, for a person: "LAN A up: 200 nodes heard;
// LAN B down: 200 nodes silent on it, heard on A"; of a ring, "ring port
// A ..., port B down: the ring is broken on B's side ...". Empty where the
// pair is not judged (it has not both LANs).
std::string LanJudgementText(const LanJudge& lans, const NodeTable& table);
// A lan-down or lan-up event for a person: "LAN B down: 200 nodes silent
// on it and heard on A, 0 heard on it", "LAN B up: 200 nodes heard on it";
// of a ring "ring broken on B's side: ...", "ring whole again on B's side: ...".
std::string LanEventText(const Event& event, const NodeTable& table);
// The same for the JSON snapshot: {"A": {"state", "heard", "silent",
// "heard_other", "remembered"}, "B": {...}, "ring": bool}; null where not judged.
nlohmann::json LanJudgementJson(const LanJudge& lans, const NodeTable& table);

}  // namespace beaconwatch
