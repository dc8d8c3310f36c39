// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/views/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/beaconwatch/field_table.h"
#include "tests/beaconwatch/judged_pair.h"
#include "tests/beaconwatch/table_frames.h"

namespace {

using beaconwatch::DecodedFrame;
using beaconwatch::Event;
using beaconwatch::kSecond;
using beaconwatch::NodeTable;

DecodedFrame Frame(uint8_t n, uint16_t sequence, uint8_t lan) {
  DecodedFrame f;
  f.source = f.macA = {0x02, 0xAB, 0xCD, 0xEF, 0x01, n};
  f.supVersion = 1;
  f.hasSequence = true;
  f.supSequence = sequence;
  f.nodeTlv = 21;
  f.hasRedBox = true;
  f.redBox = {0x02, 0, 0, 0, 0, 0xBB};
  if (lan != 0) {
    f.hasTrailer = true;
    f.trailerLan = lan;
  }
  return f;
}

// Long names, huge counts, long silences and every kind of line: still 80
// columns at most, and the numbers a person looks for are there.
TEST(Report, TheTableFitsIn80Columns) {
  NodeTable table;
  const uint8_t longName = table.AddInterface("enp129s0f1np1");
  const uint8_t other = table.AddInterface("veth-peer-number-7");
  std::vector<Event> events;
  beaconwatch::Micros t = 0;
  for (uint32_t i = 0; i < 1'234'567; i += 997) {
    table.Heard(Frame(1, static_cast<uint16_t>(i), 0), longName, t += 2 * kSecond, events);
  }
  table.Heard(Frame(2, 7, 0xA), other, t, events);
  table.Heard(Frame(2, 9, 0xB), other, t, events);
  table.Heard(Frame(3, 1, 0), longName, t, events);
  table.Heard(Frame(3, 1, 0), other, t + 10 * kSecond, events);
  beaconwatch::DecodeResult bad;
  bad.status = beaconwatch::DecodeStatus::TrailerSize;
  bad.found = 4095;
  bad.expected = 1500;
  table.Malformed(bad, other, t, events);
  table.Tick(t + 400 * 24 * 3600 * kSecond, events);

  const auto lines = beaconwatch::TableLines(table, t + 400 * 24 * 3600 * kSecond,
                                             "BeaconWatch enp129s0f1np1 veth-peer-number-7 2026-12-12 14:00:00", 100);
  ASSERT_GE(lines.size(), 9u);
  for (const auto& line : lines) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_EQ(lines[1].rfind("3 nodes: 0 alive, 0 late, 3 forgotten  ... ", 0), 0u) << lines[1];  // SEQ gave way
  EXPECT_EQ(lines[2].substr(0, 22), "MAC               TYPE");
  // A LAN whose name is too long for its column: named in full on a line of its own.
  EXPECT_EQ(lines[3].substr(0, 36), "02:ab:cd:ef:01:01 VDAN-PRP-DA 1 LAN ");
  EXPECT_EQ(lines[4].substr(0, 33), "                   enp129s0f1np1 ");
  for (const size_t at : {3u, 4u}) {
    EXPECT_NE(lines[at].find(" 1239 "), std::string::npos) << lines[at];  // frames
  }
  EXPECT_EQ(lines[5].substr(0, 36), "02:ab:cd:ef:01:02 VDAN-PRP-DA A,B   ");
  EXPECT_EQ(lines[8].substr(0, 37), "02:ab:cd:ef:01:03 VDAN-PRP-DA 2 LANs ");
  EXPECT_EQ(lines[9].substr(0, 33), "                   enp129s0f1np1 ");
  EXPECT_EQ(lines[10].substr(0, 37), "                   veth-peer-number+ ");
  // The malformed line keeps its numbers.
  EXPECT_EQ(lines.back(), "malformed from 00:00:00:00:00:00 (1): PRP trailer size 4095, frame gives 1500");
}

TEST(Report, IntervalsUnderASecondFitTheirColumn) {
  NodeTable table;
  const uint8_t in = table.AddInterface("eth1");
  std::vector<Event> events;
  const struct {
    beaconwatch::Micros every;
    const char* shown;
  } cases[] = {
      {500'000, " 500/500ms "},
      {999'000, " 999/999ms "},
      {20'000, "  20/20ms "},
      {2 * kSecond, " 2.0/2.0s "},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    ++n;
    for (uint16_t i = 0; i < 3; ++i) table.Heard(Frame(n, i, 0), in, i * c.every, events);
  }
  const auto lines = beaconwatch::TableLines(table, kSecond, "", 100);
  for (uint8_t i = 0; i < n; ++i) {
    const std::string& line = lines.at(2 + i);
    EXPECT_NE(line.find(cases[i].shown), std::string::npos) << line;
    EXPECT_LE(line.size(), 80u);
  }
}

TEST(Report, ATableTooLongForTheScreenSaysHowManyMoreThereAre) {
  NodeTable table;
  const uint8_t in = table.AddInterface("eth1");
  std::vector<Event> events;
  for (uint8_t n = 1; n <= 30; ++n) table.Heard(Frame(n, 1, 0), in, kSecond, events);
  const auto lines = beaconwatch::TableLines(table, kSecond, "", 12);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.back(), "... 21 more nodes");
}

// A screen of 24 lines: whatever does not fit is counted, never dropped
// without a word; counts too large for their column are cut and said to be.
TEST(Report, TheTableSaysWhatItLeavesOut) {
  NodeTable table;
  const uint8_t in = table.AddInterface("eth1");
  std::vector<Event> events;
  // Node 1 restarts 12 times: more than R/R holds at 80 columns.
  for (uint16_t round = 0; round < 13; ++round) {
    for (uint16_t i = 0; i < 11; ++i) table.Heard(Frame(1, i, 0), in, (round * 11 + i) * kSecond, events);
  }
  table.Heard(Frame(2, 1, 0), in, 143 * kSecond, events);
  for (uint8_t n = 0; n < 40; ++n) {
    beaconwatch::DecodeResult bad;
    bad.status = beaconwatch::DecodeStatus::UnknownTlv;
    bad.found = 40;
    bad.frame.source = {0x02, 0xBA, 0xD0, 0, 0, n};
    table.Malformed(bad, in, 143 * kSecond, events);
  }
  const struct {
    size_t width;
    const char* rr;  // node 1's repeats/restarts as shown
    bool cutSaid;
  } cases[] = {{79, " 0/+ ", true}, {120, " 0/12 ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    beaconwatch::TableView view;
    view.width = c.width;
    const auto lines = beaconwatch::TableLines(table, 144 * kSecond, "title", 23, view);
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_NE(lines[3].find(c.rr), std::string::npos) << lines[3];
    const size_t shown = static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("malformed from", 0) == 0;
    }));
    EXPECT_EQ(lines.back(), "... " + std::to_string(40 - shown) + " more sources of malformed frames");
    const bool said = std::any_of(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.find("more figures cut short") != std::string::npos; });
    EXPECT_EQ(said, c.cutSaid);
  }
  // Only the nodes with a problem: node 1 (restarts), not node 2.
  beaconwatch::TableView problems;
  problems.problemsOnly = true;
  const auto rows = beaconwatch::ViewRows(table, problems, 144 * kSecond);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->mac[5], 1);
}

}  // namespace

namespace {

// The events the plant's tools read by name: each with the facts it was
// raised with, under the names the manual gives.
TEST(ReportEvents, TheFieldsOfWrongLanNotCapturedAndConflict) {
  NodeTable table;
  const uint8_t eth1 = table.AddInterface("eth1", 'A');
  const uint8_t eth2 = table.AddInterface("eth2", 'B');
  const auto event = [](beaconwatch::EventKind kind, beaconwatch::LanKey lan) {
    Event e;
    e.kind = kind;
    e.time = 10 * kSecond;
    e.node = testing_support::NodeMac(1);
    e.lan = lan;
    return e;
  };
  Event wrongLan = event(beaconwatch::EventKind::WrongLan, {'A', eth1});
  wrongLan.claimed = 'B';
  wrongLan.interface = eth1;
  Event unclaimed = wrongLan;  // no letter to tell: none made up
  unclaimed.claimed = 0;
  Event notCaptured = event(beaconwatch::EventKind::NotCaptured, {'B', eth2});
  notCaptured.missing = 3;
  Event conflict = event(beaconwatch::EventKind::Conflict, {'A', eth1});
  conflict.source = testing_support::NodeMac(7);
  conflict.otherSource = testing_support::NodeMac(1);
  conflict.why = "two-runs";
  const struct {
    Event event;
    const char* json;
  } cases[] = {
      {wrongLan,
       R"({"event":"wrong-lan","interface":"eth1","lan":"A","node":"02:00:00:00:00:01","time":10.0,"trailer":"B"})"},
      {unclaimed, R"({"event":"wrong-lan","interface":"eth1","lan":"A","node":"02:00:00:00:00:01","time":10.0})"},
      {notCaptured, R"({"event":"not-captured","lan":"B","missing":3,"node":"02:00:00:00:00:01","time":10.0})"},
      {conflict,
       R"({"event":"conflict","lan":"A","node":"02:00:00:00:00:01","reason":"two-runs",)"
       R"("sources":["02:00:00:00:00:01","02:00:00:00:00:07"],"time":10.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(beaconwatch::EventJson(c.event, table).dump(), c.json);
}

}  // namespace

namespace {

using field_table::FieldTable;
using nlohmann::json;

json NodeOf(const json& snapshot, uint8_t n) {
  for (const json& node : snapshot["nodes"]) {
    if (node["mac"] == beaconwatch::MacText(testing_support::NodeMac(n))) return node;
  }
  return nullptr;
}

// What the table knows of the field's setups, in the JSON: the LAN each
// frame came in on, what its trailer claimed, whose counter numbers a node.
TEST(ReportField, TheSnapshotSaysWhereFramesCameInAndWhoseCounterNumbersANode) {
  FieldTable field;
  const json snapshot = json::parse(beaconwatch::SnapshotText(field.table, field.end, 0));
  EXPECT_EQ(snapshot["table"], json::parse(R"({"nodes":7,"capacity":10000,"full":false,"refused":0,"evicted":0})"));

  // Both ports on LAN A: heard on A only, its B frames said to be wrong.
  const json bothOnA = NodeOf(snapshot, field_table::kBothOnA);
  EXPECT_EQ(bothOnA["wrong_lan"], field_table::kRounds);
  EXPECT_EQ(bothOnA["redundancy"], "unknown");
  ASSERT_EQ(bothOnA["lans"].size(), 1u);
  EXPECT_EQ(bothOnA["lans"][0]["lan"], "A");
  EXPECT_EQ(bothOnA["lans"][0]["wrong_lan"], field_table::kRounds);
  EXPECT_EQ(bothOnA["lans"][0]["trailer"], "B");
  // Swapped: wrong on both LANs, each with the letter its frames claimed.
  const json swapped = NodeOf(snapshot, field_table::kSwapped);
  EXPECT_EQ(swapped["wrong_lan"], 2 * field_table::kRounds);
  ASSERT_EQ(swapped["lans"].size(), 2u);
  for (const json& lan : swapped["lans"]) {
    EXPECT_EQ(lan["wrong_lan"], field_table::kRounds);
    EXPECT_EQ(lan["trailer"], lan["lan"] == "A" ? "B" : "A");
  }
  // Plugged right: nothing wrong, and no letter made up.
  const json right = NodeOf(snapshot, field_table::kRight);
  EXPECT_EQ(right["wrong_lan"], 0);
  for (const json& lan : right["lans"]) {
    EXPECT_EQ(lan["wrong_lan"], 0);
    EXPECT_FALSE(lan.contains("trailer")) << lan;
    EXPECT_EQ(lan["ended"], false);
  }
  EXPECT_EQ(right["counter"], "own");
  EXPECT_FALSE(right.contains("counted_by"));
  // Captured twice on A, not captured on B for three rounds: counted apart,
  // on the LAN where each happened, and neither as missed nor as frames.
  const json mirrored = NodeOf(snapshot, field_table::kMirrored);
  EXPECT_EQ(mirrored["duplicates"], field_table::kRounds);
  EXPECT_EQ(mirrored["not_captured"], field_table::kDropped);
  EXPECT_EQ(mirrored["missed_one"], 0);
  ASSERT_EQ(mirrored["lans"].size(), 2u);
  for (const json& lan : mirrored["lans"]) {
    const bool a = lan["lan"] == "A";
    EXPECT_EQ(lan["duplicates"], a ? field_table::kRounds : 0);
    EXPECT_EQ(lan["not_captured"], a ? 0 : field_table::kDropped);
    EXPECT_EQ(lan["missed"], 0);
    EXPECT_EQ(lan["frames"], a ? field_table::kRounds : field_table::kRounds - field_table::kDropped);
  }

  // The RedBox's one counter: its nodes counted at the RedBox, judged there
  // only, the RedBox's row the one judged.
  const std::string redBox = beaconwatch::MacText(testing_support::NodeMac(field_table::kRedBox));
  for (const uint8_t vdan : field_table::kVdans) {
    const json node = NodeOf(snapshot, vdan);
    EXPECT_EQ(node["counter"], "shared");
    EXPECT_EQ(node["counted_by"], redBox);
    EXPECT_EQ(node["redundancy"], "unknown");
  }
  const json counting = NodeOf(snapshot, field_table::kRedBox);
  EXPECT_EQ(counting["counter"], "shared");
  EXPECT_EQ(counting["counted_by"], redBox);
  EXPECT_EQ(counting["redundancy"], "judged");
  EXPECT_EQ(counting["missing"], 0);

  // LAN B's input ends: said on each node's LAN B, and nowhere else.
  field.table.InterfaceEnded(field.eth2);
  const json ended = json::parse(beaconwatch::SnapshotText(field.table, field.end, 0));
  for (const json& node : ended["nodes"]) {
    for (const json& lan : node["lans"]) EXPECT_EQ(lan["ended"], lan["lan"] == "B") << node["mac"] << lan;
  }

  // Each wrong-lan event with both facts: where the frame came in, and the
  // letter its trailer claimed; the numbers not captured said once.
  std::vector<std::string> said;
  for (const Event& event : field.events) {
    if (event.kind == beaconwatch::EventKind::WrongLan || event.kind == beaconwatch::EventKind::NotCaptured) {
      json out = beaconwatch::EventJson(event, field.table);
      out.erase("time");
      said.push_back(out.dump());
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{
                      R"({"event":"wrong-lan","interface":"eth1","lan":"A","node":"02:00:00:00:00:01","trailer":"B"})",
                      R"({"event":"wrong-lan","interface":"eth1","lan":"A","node":"02:00:00:00:00:03","trailer":"B"})",
                      R"({"event":"wrong-lan","interface":"eth2","lan":"B","node":"02:00:00:00:00:03","trailer":"A"})",
                      R"({"event":"not-captured","lan":"B","missing":3,"node":"02:00:00:00:00:04"})",
                  }));
}

// The same in the table for a person: a note under each node that has
// something the columns do not say; nothing under one that has not.
TEST(ReportField, TheTableNotesWrongLanFramesAndWhereANodeIsCounted) {
  FieldTable field;
  beaconwatch::TableView view;
  view.width = 100;
  const auto lines = beaconwatch::TableLines(field.table, field.end, "", 100, view);
  for (const auto& line : lines) EXPECT_LE(line.size(), 100u) << line;
  // The line under each node's own (and its LANs' lines), by MAC.
  const auto noteOf = [&](uint8_t n) -> std::string {
    const std::string mac = beaconwatch::MacText(testing_support::NodeMac(n));
    auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(mac, 0) == 0; });
    if (at == lines.end()) return "no line for " + mac;
    while (++at != lines.end() && at->rfind("   ", 0) == 0) {
      if (at->find_first_not_of(' ') == 18) return at->substr(18);
    }
    return "";
  };
  const std::string redBox = beaconwatch::MacText(testing_support::NodeMac(field_table::kRedBox));
  EXPECT_EQ(noteOf(field_table::kBothOnA), "wrong LAN: 20 frames with trailer B on A");
  EXPECT_EQ(noteOf(field_table::kSwapped), "wrong LAN: 20 frames with trailer B on A, 20 with A on B");
  EXPECT_EQ(noteOf(field_table::kRight), "");
  EXPECT_EQ(noteOf(field_table::kMirrored), "3 numbers not captured (capture drops); 20 duplicate frames");
  EXPECT_EQ(noteOf(field_table::kVdans[0]), "counted at " + redBox);
  EXPECT_EQ(noteOf(field_table::kRedBox), "one counter for 2 nodes: judged here");
  EXPECT_EQ(lines[0].find("table"), std::string::npos) << lines[0];  // nothing refused: nothing said
  {
    // Before the RedBox's frames tell whose counter numbers its nodes.
    FieldTable early(2);
    const auto earlyLines = beaconwatch::TableLines(early.table, early.end, "", 100, view);
    const std::string mac = beaconwatch::MacText(testing_support::NodeMac(field_table::kVdans[0]));
    const auto at = std::find_if(earlyLines.begin(), earlyLines.end(),
                                 [&](const std::string& l) { return l.rfind(mac, 0) == 0; });
    ASSERT_NE(at, earlyLines.end());
    EXPECT_NE(at->find(" 4     5    -    - "), std::string::npos) << *at;  // FRAMES, SEQ, LOST, MISS
    EXPECT_EQ(at[3].substr(18), "counter unsure: numbers not judged yet");
  }

  // A node counted at its RedBox has no LOST or MISS of its own.
  const std::string vdan = beaconwatch::MacText(testing_support::NodeMac(field_table::kVdans[1]));
  const auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(vdan, 0) == 0; });
  ASSERT_NE(row, lines.end());
  EXPECT_NE(row->find(" 40    60    -    -    0 "), std::string::npos) << *row;  // FRAMES, SEQ, LOST, MISS
  for (int lan = 1; lan <= 2; ++lan) EXPECT_NE(row[lan].find(" 20    60         - "), std::string::npos) << row[lan];

  // Frames on the wrong LAN are a problem; a node counted at its RedBox is none.
  beaconwatch::TableView problems;
  problems.problemsOnly = true;
  std::vector<uint8_t> shown;
  for (const beaconwatch::Node* node : beaconwatch::ViewRows(field.table, problems, field.end)) {
    shown.push_back(node->mac[5]);
  }
  EXPECT_EQ(shown, (std::vector<uint8_t>{field_table::kBothOnA, field_table::kSwapped}));
}

}  // namespace

namespace {

// A table of room for 2: a third node is refused while both are heard, and
// every view says so; once one is forgotten there is room, the refusals
// stay counted, and the newcomer takes the forgotten one's place.
TEST(ReportFull, AFullTableSaysSoUntilThereIsRoom) {
  beaconwatch::TableSettings settings;
  settings.maxNodes = 2;
  settings.forgetAfter = 10 * kSecond;
  NodeTable table(settings);
  const uint8_t eth1 = table.AddInterface("eth1", 'A');
  std::vector<Event> events;
  beaconwatch::Micros t = 0;
  for (uint16_t s = 1; s <= 5; ++s) {
    t = s * 2 * kSecond;
    table.Heard(table_frames::Frame(1, s, 'A'), eth1, t, events);
    table.Heard(table_frames::Frame(2, s, 'A'), eth1, t + 10, events);
    table.Heard(table_frames::Frame(3, s, 'A'), eth1, t + 20, events);  // no room
  }
  const auto said = [&](beaconwatch::EventKind kind) {
    std::vector<std::string> out;
    for (const Event& event : events) {
      if (event.kind != kind) continue;
      json one = beaconwatch::EventJson(event, table);
      one.erase("time");
      out.push_back(one.dump());
    }
    return out;
  };
  // Said once when it fills, with the refusal that filled it.
  EXPECT_EQ(said(beaconwatch::EventKind::TableFull),
            std::vector<std::string>{R"({"capacity":2,"event":"table-full","nodes":2,"refused":1})"});
  const struct {
    const char* stage;
    beaconwatch::Micros at;
    const char* count;  // the count line
    const char* table;  // the snapshot's
  } stages[] = {
      {"full", t + 30, "2 nodes: 2 alive, 0 late, 0 forgotten; table full: 5 refused",
       R"({"capacity":2,"evicted":0,"full":true,"nodes":2,"refused":5})"},
      {"node 1 and 2 forgotten: room", t + 60 * kSecond, "2 nodes: 0 alive, 0 late, 2 forgotten; table was full: 5 refused",
       R"({"capacity":2,"evicted":0,"full":false,"nodes":2,"refused":5})"},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.stage);
    table.Tick(stage.at, events);
    beaconwatch::TableView wide;
    wide.width = 120;
    const auto lines = beaconwatch::TableLines(table, stage.at, "", 10, wide);
    EXPECT_EQ(lines.at(0), stage.count);
    const json snapshot = json::parse(beaconwatch::SnapshotText(table, stage.at, 0));
    EXPECT_EQ(snapshot["table"].dump(), stage.table);
    EXPECT_EQ(snapshot["evicted"], snapshot["table"]["evicted"]);
  }
  // The newcomer takes a forgotten node's place.
  table.Heard(table_frames::Frame(3, 9, 'A'), eth1, t + 61 * kSecond, events);
  const json snapshot = json::parse(beaconwatch::SnapshotText(table, t + 61 * kSecond, 0));
  EXPECT_EQ(snapshot["table"].dump(), R"({"capacity":2,"evicted":1,"full":false,"nodes":2,"refused":5})");
  EXPECT_NE(table.Find(testing_support::NodeMac(3)), nullptr);
}

// A table that expects nodes: a missing one has no type nor age, every node
// says whether it is expected, and the count line counts both.
TEST(ReportExpected, MissingAndUnexpectedNodesAreShownAsSuch) {
  NodeTable table;
  const uint8_t eth1 = table.AddInterface("eth1", 'A');
  std::vector<Event> events;
  table.Expect({testing_support::NodeMac(1), testing_support::NodeMac(2)});
  table.Heard(table_frames::Frame(1, 1, 'A'), eth1, 5 * kSecond, events);
  table.Heard(table_frames::Frame(3, 1, 'A'), eth1, 5 * kSecond, events);
  beaconwatch::TableView wide;
  wide.width = 160;
  const auto lines = beaconwatch::TableLines(table, 6 * kSecond, "", 10, wide);
  EXPECT_EQ(lines.at(0), "3 nodes: 2 alive, 0 late, 0 forgotten, 1 missing; 1 unexpected");
  const json snapshot = json::parse(beaconwatch::SnapshotText(table, 6 * kSecond, 0));
  std::map<std::string, json> byMac;
  for (const json& node : snapshot["nodes"]) byMac[node["mac"]] = node;
  const json& missing = byMac.at("02:00:00:00:00:02");
  EXPECT_EQ(missing["state"], "missing");
  EXPECT_EQ(missing["type"], "-");
  EXPECT_TRUE(missing["age"].is_null());
  EXPECT_EQ(missing["expected"], true);
  EXPECT_EQ(byMac.at("02:00:00:00:00:01")["expected"], true);
  EXPECT_EQ(byMac.at("02:00:00:00:00:03")["expected"], false);
}

}  // namespace

namespace {

// The LANs' judgement as a person reads it under the count line, as the
// JSON has it, and the event of a LAN down: a PRP pair with LAN B cut, a
// ring broken next to port B, a pair with too few nodes.
TEST(ReportLans, TheJudgementOfEachLanIsShownAndSaid) {
  const struct {
    const char* name;
    bool ring;
    int nodes;
    const char* line;
    const char* bState;
  } cases[] = {
      {"PRP, LAN B cut", false, 20,
       "LAN A up: 20 nodes heard; LAN B down: 20 nodes silent on it and heard on A, 0 heard on it", "down"},
      {"a ring broken next to port B", true, 20,
       "ring port A up: 20 nodes heard; port B down: the ring is broken on B's side, 20 nodes silent on it and "
       "heard on A, 0 heard on it",
       "down"},
      {"too few nodes", false, 2, "LAN A unknown: too few nodes to judge; LAN B unknown: too few nodes to judge",
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> events;
    judged_pair::Pair pair({}, c.ring);
    pair.Play(c.nodes, [](int, int t) { return std::pair{true, t < 30}; }, 0, 60, judged_pair::kFileClock, events);
    const auto lines = beaconwatch::TableLines(pair.table, judged_pair::kFileClock + 60 * kSecond, "title", 100,
                                               {.width = 200}, &pair.judge);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], c.line);
    const auto json = beaconwatch::LanJudgementJson(pair.judge, pair.table);
    EXPECT_EQ(json["B"]["state"], c.bState);
    EXPECT_EQ(json["ring"], c.ring);
    const auto down = std::find_if(events.begin(), events.end(),
                                   [](const Event& e) { return e.kind == beaconwatch::EventKind::LanDown; });
    if (std::string(c.bState) != "down") {
      EXPECT_EQ(down, events.end());
      continue;
    }
    ASSERT_NE(down, events.end());
    const auto said = beaconwatch::EventJson(*down, pair.table);
    EXPECT_EQ(said["event"], "lan-down");
    EXPECT_EQ(said["lan"], "B");
    EXPECT_EQ(said["interface"], "eth2");
    EXPECT_EQ(said["silent"], c.nodes);
    EXPECT_EQ(said["heard_other"], c.nodes);
  }
}

}  // namespace
