// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/judge/lan_judge.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "tests/beaconwatch/judged_pair.h"

namespace {

using beaconwatch::Event;
using beaconwatch::EventKind;
using beaconwatch::JudgeLans;
using beaconwatch::kSecond;
using beaconwatch::LanJudge;
using beaconwatch::LanJudgeSettings;
using beaconwatch::LanSighting;
using beaconwatch::LanState;
using beaconwatch::Micros;
using beaconwatch::NodeTable;
using beaconwatch::TableSettings;
using judged_pair::kFileClock;
using judged_pair::Pair;
using judged_pair::Wiring;
using table_frames::Frame;

struct Judgement {
  std::vector<Event> events;
  LanState a = LanState::Unknown;
  LanState b = LanState::Unknown;
  std::string Said() const {
    std::string said;
    for (const Event& e : events) {
      said += (said.empty() ? "" : " ") + std::string(beaconwatch::EventName(e.kind)) + " " + e.lan.letter;
    }
    return said;
  }
};

std::vector<Event> LanEvents(const std::vector<Event>& events) {
  std::vector<Event> lan;
  for (const Event& e : events) {
    if (e.kind == EventKind::LanDown || e.kind == EventKind::LanUp) lan.push_back(e);
  }
  return lan;
}

Judgement Judged(int nodes, const Wiring& wiring, int seconds, Micros start = kFileClock, bool ring = false) {
  Pair pair({}, ring);
  Judgement run;
  std::vector<Event> events;
  pair.Play(nodes, wiring, 0, seconds, start, events);
  run.events = LanEvents(events);
  run.a = pair.judge.verdict('A').state;
  run.b = pair.judge.verdict('B').state;
  return run;
}

std::pair<bool, bool> Both(int, int) { return {true, true}; }

// A pair's LANs judged over a run of 90 s, frames every 2 s.
TEST(LanJudgeTest, JudgesEachLanOfAPairAsAWhole) {
  const struct {
    const char* name;
    int nodes;
    Wiring wiring;
    LanState a, b;
    const char* said;
    bool ring = false;
  } cases[] = {
      {"both LANs carry every node", 200, Both, LanState::Up, LanState::Up, ""},
      {"LAN B's switch fails under 200 nodes at 60 s", 200,
       [](int, int t) { return std::pair{true, t < 60}; }, LanState::Up, LanState::Down, "lan-down B"},
      {"LAN A's switch fails", 200, [](int, int t) { return std::pair{t < 60, true}; }, LanState::Down, LanState::Up,
       "lan-down A"},
      {"LAN B dead from the start", 200, [](int, int) { return std::pair{true, false}; }, LanState::Up,
       LanState::Down, "lan-down B"},
      {"LAN B back after 30 s of outage", 50, [](int, int t) { return std::pair{true, t < 30 || t >= 60}; },
       LanState::Up, LanState::Up, "lan-down B lan-up B"},
      {"too few nodes to judge: two", 2, [](int, int t) { return std::pair{true, t < 60}; }, LanState::Unknown,
       LanState::Unknown, ""},
      {"three nodes are enough", 3, [](int, int t) { return std::pair{true, t < 60}; }, LanState::Up,
       LanState::Down, "lan-down B"},
      {"SANs on A and nodes with both ports on A, more than the DANs, leave B up", 20,
       [](int n, int) { return std::pair{true, n > 12}; }, LanState::Up, LanState::Up, ""},
      {"one node's B port unplugged leaves B up", 20, [](int n, int t) { return std::pair{true, n != 7 || t < 40}; },
       LanState::Up, LanState::Up, ""},
      {"a switch of B for most nodes fails: down", 50, [](int n, int t) { return std::pair{true, n > 30 || t < 50}; },
       LanState::Up, LanState::Down, "lan-down B"},
      {"a switch of B for a few of them fails: up", 50,
       [](int n, int t) { return std::pair{true, n > 20 || t < 50}; }, LanState::Up, LanState::Up, ""},
      {"every node gone from both LANs: no judgement, nothing said", 50,
       [](int, int t) { return std::pair{t < 40, t < 40}; }, LanState::Unknown, LanState::Unknown, ""},
      // A ring: the watch's two ports; each node's two copies go round
      // either way, one to each port.
      {"a ring broken next to port B", 40, [](int, int t) { return std::pair{true, t < 60}; }, LanState::Up,
       LanState::Down, "lan-down B", true},
      {"a ring broken between nodes 5 and 6, counted from port A: broken on A's side", 40,
       [](int n, int t) { return std::pair{t < 60 || n <= 5, t < 60 || n > 5}; }, LanState::Down, LanState::Up,
       "lan-down A", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Judgement run = Judged(c.nodes, c.wiring, 90, kFileClock, c.ring);
    EXPECT_EQ(run.a, c.a);
    EXPECT_EQ(run.b, c.b);
    EXPECT_EQ(run.Said(), c.said);
  }
}

// The event bears the LAN, its interface and the counts it was judged from.
TEST(LanJudgeTest, ALanDownSaysHowManyNodesWentSilent) {
  const Judgement run = Judged(200, [](int, int t) { return std::pair{true, t < 60}; }, 90);
  ASSERT_EQ(run.events.size(), 1u);
  const Event& down = run.events[0];
  EXPECT_EQ(down.lan.letter, 'B');
  EXPECT_EQ(down.lan.interface, 1);
  EXPECT_EQ(down.missing, 200u);
  EXPECT_EQ(down.heard, 0u);
  EXPECT_EQ(down.heardOther, 200u);
  // Judged within the window after the cut, not at once: a frame due 2 s
  // apart is not missed before the window is out.
  EXPECT_GT(down.time, kFileClock + 60 * kSecond);
  EXPECT_LE(down.time, kFileClock + 60 * kSecond + LanJudgeSettings{}.window + 2 * kSecond);
}

// The first window after the start says nothing: a LAN dead from the start
// is said once it is out, a live one never.
TEST(LanJudgeTest, WaitsAWindowBeforeJudging) {
  for (const Micros start : {Micros{0} + kSecond, kFileClock}) {
    SCOPED_TRACE(start);
    const Judgement early = Judged(50, [](int, int) { return std::pair{true, false}; }, 8, start);
    EXPECT_EQ(early.b, LanState::Unknown);
    EXPECT_EQ(early.Said(), "");
    const Judgement later = Judged(50, [](int, int) { return std::pair{true, false}; }, 12, start);
    EXPECT_EQ(later.b, LanState::Down);
    EXPECT_EQ(later.Said(), "lan-down B");
  }
}

// The pure rule at its edges, on sightings made up at a moment `now`.
TEST(LanJudgeTest, CountsHeardAndSilentNodesAgainstTheRule) {
  const Micros since = kSecond;
  const Micros now = 100 * kSecond;
  const LanSighting both{{now - kSecond, now - kSecond}};
  const LanSighting silentOnB{{now - kSecond, now - 30 * kSecond}};
  const LanSighting onlyA{{now - kSecond, 0}};
  const LanSighting beforeTheStart{{now - kSecond, since - kSecond}};
  const LanSighting goneFromBoth{{now - 30 * kSecond, now - 30 * kSecond}};
  const struct {
    const char* name;
    std::vector<LanSighting> sightings;
    LanState b;
  } cases[] = {
      {"three silent, two heard", {silentOnB, silentOnB, silentOnB, both, both}, LanState::Down},
      {"three silent, three heard: not most", {silentOnB, silentOnB, silentOnB, both, both, both}, LanState::Up},
      {"two silent, none heard, one only on A", {silentOnB, silentOnB, onlyA}, LanState::Down},
      {"two silent, one heard: too few silent", {silentOnB, silentOnB, both}, LanState::Up},
      {"nodes on A only, never on B", {onlyA, onlyA, onlyA}, LanState::Down},
      {"heard on B before the start only: not silent since", {beforeTheStart, beforeTheStart, both, both},
       LanState::Unknown},
      {"gone from both LANs count for neither", {goneFromBoth, goneFromBoth, goneFromBoth, both}, LanState::Unknown},
      {"nothing at all", {}, LanState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeLans(c.sightings, now, since, LanJudgeSettings{})[1].state, c.b);
  }
}

// An interface the watch cannot capture hears nothing, which says nothing
// of its LAN: unknown, never down; a LAN said down before is not said up.
TEST(LanJudgeTest, ALanNotCapturedIsNotJudged) {
  for (const bool downBefore : {false, true}) {
    SCOPED_TRACE(downBefore);
    Pair pair;
    std::vector<Event> events;
    pair.Play(50, [&](int, int t) { return std::pair{true, !downBefore || t < 10}; }, 0, 40, kFileClock, events);
    pair.capturing = {true, false};
    pair.Play(50, [](int, int) { return std::pair{true, false}; }, 41, 90, kFileClock, events);
    EXPECT_EQ(pair.judge.verdict('B').state, LanState::Unknown);
    EXPECT_EQ(pair.judge.verdict('A').state, LanState::Up);
    Judgement run;
    run.events = LanEvents(events);
    EXPECT_EQ(run.Said(), downBefore ? "lan-down B" : "");
  }
}

// A pair of one interface, or two whose LANs are not known, is not judged.
TEST(LanJudgeTest, JudgesOnlyAPairWithBothLans) {
  NodeTable table;
  table.AddInterface("eth1", 'A');
  table.AddInterface("eth2");
  LanJudge judge;
  std::vector<Event> events;
  for (int t = 0; t < 30; t += 2) {
    for (uint8_t n = 1; n <= 10; ++n) table.Heard(Frame(n, static_cast<uint16_t>(t + 1), 'A'), 0, t * kSecond, events);
    judge.Judge(table, t * kSecond, events);
  }
  EXPECT_FALSE(judge.judged());
  EXPECT_EQ(judge.verdict('B').state, LanState::Unknown);
}

// A restart of the watch with its memory: the LANs' states as the nodes
// remembered show them when the memory was written stand through the first
// window (a LAN down is not said again, none turns unknown), then the
// frames judge afresh. `cut`: LAN B's last frame before the restart, of a
// watch that ran for 61 s.
TEST(LanJudgeTest, ARestartKeepsTheStateTheMemoryShows) {
  const struct {
    const char* name;
    int cut;
    bool bCarriesAfter;
    LanState inTheWindow, after;
    const char* said;
  } cases[] = {
      {"down before, still down", 20, false, LanState::Down, LanState::Down, ""},
      {"down before, back after", 20, true, LanState::Down, LanState::Up, "lan-up B"},
      // Judged down at 61 s, the newest frame's time at 60 s 10 s after
      // LAN B's last: as the memory was written at 61 s, down.
      {"judged down just before the stop", 50, false, LanState::Down, LanState::Down, ""},
      {"up before, down after", 1000, false, LanState::Up, LanState::Down, "lan-down B"},
      {"up before, up after", 1000, true, LanState::Up, LanState::Up, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair before;
    std::vector<Event> events;
    before.Play(40, [&](int, int t) { return std::pair{true, t <= c.cut}; }, 0, 61, kFileClock, events);
    ASSERT_EQ(before.judge.verdict('B').state, c.cut < 61 ? LanState::Down : LanState::Up);

    Pair after;
    const Micros restart = kFileClock + 70 * kSecond;
    for (const auto& node : before.table.Memory()) ASSERT_TRUE(after.table.Remember(node, restart));
    after.judge.Recall(after.table, kFileClock + 61 * kSecond);  // when the memory was written
    EXPECT_EQ(after.judge.verdict('B').state, c.inTheWindow);  // before its first judgement
    events.clear();
    after.Play(40, [&](int, int) { return std::pair{true, c.bCarriesAfter}; }, 70, 74, kFileClock, events);
    EXPECT_EQ(after.judge.verdict('B').state, c.inTheWindow);
    EXPECT_TRUE(after.judge.verdict('B').remembered);
    after.Play(40, [&](int, int) { return std::pair{true, c.bCarriesAfter}; }, 75, 100, kFileClock, events);
    EXPECT_EQ(after.judge.verdict('B').state, c.after);
    EXPECT_FALSE(after.judge.verdict('B').remembered);
    Judgement run;
    run.events = LanEvents(events);
    EXPECT_EQ(run.Said(), c.said);
  }
}

}  // namespace
