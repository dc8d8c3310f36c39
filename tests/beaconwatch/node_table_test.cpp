/*
 * Checks how NodeTable turns decoded supervision frames into per-node rows and events. Each test
 * feeds frames through Heard with an interface and a microsecond time. It moves the clock with
 * Tick so that nodes turn late or forgotten, and reports bad frames through Malformed. Results are
 * read back from Rows, MalformedSources and the events vector that each call appends to. The
 * fixture registers one interface, eth1, and keeps a test's events in one vector, so tests clear
 * it before the steps they check. BoundedTable shrinks the table to three rows and a 10 s forget
 * time to exercise eviction.
 */
#include "beaconwatch/node_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/beaconwatch/decoded_frames.h"

namespace {

using beaconwatch::DecodedFrame;
using beaconwatch::Event;
using beaconwatch::EventKind;
using beaconwatch::kSecond;
using beaconwatch::Mac;
using beaconwatch::Micros;
using beaconwatch::NodeState;
using beaconwatch::NodeTable;
using beaconwatch::TableSettings;

using testing_support::NodeMac;

// A lan of 'A' or 'B' gives LANs that LanName reports as A and B; single-LAN tests leave it 0.
DecodedFrame Frame(uint8_t n, uint16_t sequence, char lan = 0) { return testing_support::NodeFrame(n, sequence, lan); }

class NodeTableTest : public testing::Test {
 protected:
  explicit NodeTableTest(TableSettings settings = {}) : table(settings) { eth1 = table.AddInterface("eth1"); }

  void Hear(const DecodedFrame& frame, Micros at) { table.Heard(frame, eth1, at, events); }
  void Tick(Micros at) { table.Tick(at, events); }
  std::vector<EventKind> Kinds() const {
    std::vector<EventKind> kinds;
    for (const Event& e : events) kinds.push_back(e.kind);
    return kinds;
  }
  size_t Count(EventKind kind) const {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
  }
  // Rows are searched by MAC on each call. The throw is what the eviction tests catch to show that
  // a row is gone.
  const beaconwatch::Node& Row(uint8_t n) {
    for (const auto* node : table.Rows()) {
      if (node->mac == NodeMac(n)) return *node;
    }
    throw std::runtime_error("no such node");
  }

  NodeTable table;
  uint8_t eth1 = 0;
  std::vector<Event> events;
};

// The numbering of one sender on one LAN, 2 s apart (the last frame after
// a silence where one is given).
TEST_F(NodeTableTest, JudgesTheNumberingOnALan) {
  // Across the wrap, 0 is skipped. 65533 to 2 misses 65534, 65535 and 1. 65001 to 3 misses 534
  // numbers up to 65535 plus 1 and 2, 536 in all. That fits the 1082 s between those frames at 2 s
  // a frame, but not 102 s, so the same numbers then count as a restart.
  const struct {
    const char* name;
    std::vector<uint16_t> numbers;
    uint64_t missing, repeats, restarts;
    Micros silence = 0;  // before the last frame, besides its 2 s
  } cases[] = {
      {"continuous", {1, 2, 3, 4}, 0, 0, 0},
      {"this project's wrap: 65535 then 1", {65534, 65535, 1, 2}, 0, 0, 0},
      {"the plain wrap: 65535 then 0", {65535, 0, 1}, 0, 0, 0},
      {"a gap", {5, 8, 9}, 2, 0, 0},
      {"a gap across the wrap, 0 not counted", {65533, 2}, 3, 0, 0},
      {"a repeat", {5, 5, 6}, 0, 1, 0},
      {"a sender that starts from 1 again", {40000, 40001, 1, 2}, 0, 0, 1},
      {"a step back of a few", {10, 11, 3}, 0, 0, 1},
      {"a long way forward is a gap", {1, 30000}, 29998, 0, 0},
      {"a restart close to the top of the range", {64998, 64999, 65000, 1, 2}, 0, 0, 1},
      {"across the wrap, more missing than the time allows", {65530, 10}, 0, 0, 1},
      {"across the wrap, as many missing as the silence allows", {65000, 65001, 3}, 536, 0, 0, 1080 * kSecond},
      {"across the wrap after a short silence", {65000, 65001, 3}, 0, 0, 1, 100 * kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTable fresh;
    const uint8_t in = fresh.AddInterface("eth1");
    std::vector<Event> seen;
    // Each case gets its own table. Frames come at 3 s and every 2 s after, and silence delays the
    // last one, so the 1080 s case ends at 1087 s.
    Micros t = kSecond;
    for (size_t i = 0; i < c.numbers.size(); ++i) {
      t += 2 * kSecond + (i + 1 == c.numbers.size() ? c.silence : 0);
      fresh.Heard(Frame(1, c.numbers[i]), in, t, seen);
    }
    const auto& node = *fresh.Rows().at(0);
    EXPECT_EQ(node.frames(), c.numbers.size());
    EXPECT_EQ(node.missing(), c.missing);
    EXPECT_EQ(node.repeats(), c.repeats);
    EXPECT_EQ(node.restarts(), c.restarts);
    EXPECT_EQ(node.lans.at(0).sequence, c.numbers.back());
    // One event per finding, each naming the numbers around it.
    size_t findings = 0;
    for (const Event& e : seen) {
      if (e.kind != EventKind::Gap && e.kind != EventKind::Repeat && e.kind != EventKind::Restart) continue;
      ++findings;
      const auto at = std::adjacent_find(c.numbers.begin(), c.numbers.end(),
                                         [&](uint16_t a, uint16_t b) { return a == e.from && b == e.to; });
      EXPECT_NE(at, c.numbers.end()) << e.from << " -> " << e.to;
      if (e.kind == EventKind::Gap) {
        EXPECT_EQ(e.missing, c.missing);
      }
    }
    EXPECT_EQ(findings, (c.missing ? 1u : 0u) + c.repeats + c.restarts);
  }
}

// Each number comes on A, then on B 300 µs later. The copies get separate per-LAN records and are
// not repeats, and the mean interval stays 2 s, so the 300 µs between copies is not an interval.
TEST_F(NodeTableTest, TheSameNumberOnLanAAndLanBIsNoRepeat) {
  for (uint16_t n = 1; n <= 5; ++n) {
    Hear(Frame(1, n, 'A'), n * 2 * kSecond);
    Hear(Frame(1, n, 'B'), n * 2 * kSecond + 300);
  }
  const auto& node = Row(1);
  ASSERT_EQ(node.lans.size(), 2u);
  EXPECT_EQ(table.LanName(node.lans[0].key), "A");
  EXPECT_EQ(table.LanName(node.lans[1].key), "B");
  EXPECT_EQ(node.lans[0].frames, 5u);
  EXPECT_EQ(node.lans[1].frames, 5u);
  EXPECT_EQ(node.repeats() + node.missing() + node.restarts(), 0u);
  EXPECT_EQ(node.meanInterval(), 2 * kSecond);
  EXPECT_EQ(Kinds(), std::vector<EventKind>{EventKind::Heard});
}

// Sequence 0 arrives three times with hasSequence false: each frame is counted, but none is
// compared, so there is no repeat.
TEST_F(NodeTableTest, AFrameWithoutSequenceNumberIsCountedButNotJudged) {
  DecodedFrame v0 = Frame(1, 0);
  v0.supVersion = 0;
  v0.hasSequence = false;
  for (int i = 1; i <= 3; ++i) Hear(v0, i * 2 * kSecond);
  EXPECT_EQ(Row(1).frames(), 3u);
  EXPECT_FALSE(Row(1).lans[0].hasSequence);
  EXPECT_EQ(Row(1).repeats(), 0u);
}

// Late means strictly past twice the interval. The last frame is at 6 s and the interval 2 s, so
// the node is alive at 10 s and late 1 µs later. Forgotten likewise comes only after more than the
// default 60 s since the frame at 11 s.
TEST_F(NodeTableTest, ANodeThatFallsSilentTurnsLateThenForgotten) {
  for (uint16_t n = 1; n <= 3; ++n) Hear(Frame(1, n), n * 2 * kSecond);  // last at 6 s, every 2 s
  events.clear();
  Tick(10 * kSecond);  // 4 s: twice its interval, not more
  EXPECT_EQ(Row(1).state, NodeState::Alive);
  Tick(10 * kSecond + 1);
  EXPECT_EQ(Row(1).state, NodeState::Late);
  Hear(Frame(1, 4), 11 * kSecond);
  EXPECT_EQ(Row(1).state, NodeState::Alive);
  Tick(11 * kSecond + 60 * kSecond);
  EXPECT_EQ(Row(1).state, NodeState::Late);
  Tick(11 * kSecond + 60 * kSecond + 1);
  EXPECT_EQ(Row(1).state, NodeState::Forgotten);
  EXPECT_EQ(Kinds(), (std::vector<EventKind>{EventKind::Late, EventKind::Back, EventKind::Late, EventKind::Forgotten}));
  EXPECT_EQ(events.back().time, 11 * kSecond + 60 * kSecond);  // when it happened, not when seen
  EXPECT_EQ(events[0].time, 10 * kSecond);
}

// Silent from 3 s to 70 s, more than 60 s, so the node is forgotten. The frame at 80 s starts the
// row over: one Heard with again set, counters from zero and first moved to 80 s.
TEST_F(NodeTableTest, AForgottenNodeHeardAgainStartsAfresh) {
  Hear(Frame(1, 100), kSecond);
  Hear(Frame(1, 101), 3 * kSecond);
  Tick(70 * kSecond);
  events.clear();
  Hear(Frame(1, 1), 80 * kSecond);  // would be a restart, but nothing is known any more
  ASSERT_EQ(Kinds(), std::vector<EventKind>{EventKind::Heard});
  EXPECT_TRUE(events[0].again);
  const auto& node = Row(1);
  EXPECT_EQ(node.state, NodeState::Alive);
  EXPECT_EQ(node.frames(), 1u);
  EXPECT_EQ(node.restarts(), 0u);
  EXPECT_EQ(node.first, 80 * kSecond);
}

TEST_F(NodeTableTest, ATickGivesItsEventsInTimeOrder) {
  // Node 1 heard once (forgotten at 60 s); node 2 every 2 s up to 50 s
  // (late at 54 s). A tick at 70 s, as reading a file with no frame between.
  Hear(Frame(1, 1), 0);
  for (uint16_t n = 0; n <= 25; ++n) Hear(Frame(2, n), n * 2 * kSecond);
  events.clear();
  Tick(70 * kSecond);
  // Events are sorted by their own times across nodes: node 2's late at 50 + 2 × 2 s comes before
  // node 1's forgetting at 0 + 60 s.
  ASSERT_EQ(Kinds(), (std::vector<EventKind>{EventKind::Late, EventKind::Forgotten}));
  EXPECT_EQ(events[0].time, 54 * kSecond);
  EXPECT_EQ(events[1].time, 60 * kSecond);
}

// A tick is compared with each node's own last time. 200 − 100 and 200 − 101 both exceed 60 s,
// while node 1, last heard at 1000 s, is still ahead of the tick.
TEST_F(NodeTableTest, ANodeIsForgottenByItsAgeWhenTheFilesTimeGoesBack) {
  // The file's time jumps to 1000 s and back: node 2, heard at 100 s only,
  // is forgotten all the same once 60 s have passed since.
  Hear(Frame(1, 1), 1000 * kSecond);
  Hear(Frame(2, 1), 100 * kSecond);
  Hear(Frame(3, 1), 101 * kSecond);
  Tick(200 * kSecond);
  EXPECT_EQ(Row(2).state, NodeState::Forgotten);
  EXPECT_EQ(Row(3).state, NodeState::Forgotten);
  EXPECT_EQ(Row(1).state, NodeState::Alive);
  EXPECT_EQ(Count(EventKind::Forgotten), 2u);
}

// With no interval measured yet, the node is heard at 1 s, still alive at 5 s and late 1 µs later,
// so twice a 2 s interval.
TEST_F(NodeTableTest, ANodeHeardOnceIsLateAfterTwiceTheUsualInterval) {
  Hear(Frame(1, 1), kSecond);
  Tick(5 * kSecond);
  EXPECT_EQ(Row(1).state, NodeState::Alive);
  Tick(5 * kSecond + 1);
  EXPECT_EQ(Row(1).state, NodeState::Late);
}

// B was last heard at 100 µs. A's frame at 2 s is under 3 s after that and the one at 4 s is over,
// so there is one LanLag at 4 s and none again at 6 s. B's frame at 6 s clears lagging.
TEST_F(NodeTableTest, ALanThatFallsBehindTheOtherIsFlaggedOnce) {
  Hear(Frame(1, 1, 'A'), 0);
  Hear(Frame(1, 1, 'B'), 100);
  for (uint16_t n = 2; n <= 4; ++n) Hear(Frame(1, n, 'A'), (n - 1) * 2 * kSecond);  // B stays silent
  ASSERT_EQ(Count(EventKind::LanLag), 1u);
  const Event& lag = *std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == EventKind::LanLag; });
  EXPECT_EQ(table.LanName(lag.lan), "B");
  EXPECT_EQ(lag.time, 4 * kSecond);  // the first frame on A more than 3 s after B's last
  EXPECT_TRUE(Row(1).lans[1].lagging);
  Hear(Frame(1, 4, 'B'), 6 * kSecond + 10);
  EXPECT_FALSE(Row(1).lans[1].lagging);
  EXPECT_EQ(Row(1).state, NodeState::Alive);
}

// Nodes 1 and 2 name themselves in their RedBox field and node 4 names 0xBB. The frame from 0xBB
// names node 5 in its VDAN field. Six rows are expected, one per case, with 0xBB as node 5's
// RedBox and no row for 0xBB itself.
TEST_F(NodeTableTest, NodeTypesAndRedBoxes) {
  const Mac redBox = NodeMac(0xBB);
  DecodedFrame beaconCastPrp = Frame(1, 1);
  beaconCastPrp.hasRedBox = true;
  beaconCastPrp.redBox = NodeMac(1);
  DecodedFrame beaconCastHsr = beaconCastPrp;
  beaconCastHsr.source = beaconCastHsr.macA = beaconCastHsr.redBox = NodeMac(2);
  beaconCastHsr.nodeTlv = 23;
  DecodedFrame accept = Frame(3, 1);
  accept.nodeTlv = 21;
  accept.hasMacB = true;
  accept.macB = NodeMac(0x33);
  DecodedFrame behindRedBox = Frame(4, 1);  // the RedBox names itself in TLV 30
  behindRedBox.nodeTlv = 23;
  behindRedBox.hasRedBox = true;
  behindRedBox.redBox = redBox;
  DecodedFrame vdan = Frame(0xBB, 1);  // the RedBox names the VDAN in TLV 31
  vdan.hasVdan = true;
  vdan.vdan = NodeMac(5);
  DecodedFrame kernel = Frame(6, 1, 'A');

  const struct {
    DecodedFrame frame;
    uint8_t node;
    const char* type;
    bool hasRedBox;
  } cases[] = {
      {beaconCastPrp, 1, "RedBox-PRP", true}, {beaconCastHsr, 2, "RedBox-HSR", true}, {accept, 3, "DANP-DA", false},
      {behindRedBox, 4, "VDAN-HSR", true},   {vdan, 5, "VDAN-PRP", true},          {kernel, 6, "DANP", false},
  };
  for (const auto& c : cases) Hear(c.frame, kSecond);
  ASSERT_EQ(table.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto& node = Row(c.node);
    EXPECT_EQ(beaconwatch::NodeType(node), c.type);
    EXPECT_EQ(node.hasRedBox, c.hasRedBox);
    if (c.node >= 4 && c.node <= 5) {
      EXPECT_EQ(node.redBox, redBox);
    }
  }
  EXPECT_TRUE(Row(3).hasMacB);
  EXPECT_EQ(Row(3).macB, NodeMac(0x33));
}

TEST_F(NodeTableTest, FramesOutOfTimeOrderMakeNoNegativeInterval) {
  // A capture file merged from two may step back in time.
  Hear(Frame(1, 1), 10 * kSecond);
  Hear(Frame(1, 2), 8 * kSecond);
  Hear(Frame(1, 3), 12 * kSecond);
  const auto& node = Row(1);
  EXPECT_EQ(node.last, 12 * kSecond);
  EXPECT_EQ(node.meanInterval(), kSecond);  // 0 and 2 s
  EXPECT_EQ(node.largestInterval(), 2 * kSecond);
  Tick(14 * kSecond);  // twice the mean interval: not yet late
  EXPECT_EQ(node.state, NodeState::Alive);
}

// Three rows and a 10 s forget time, so eviction shows after a handful of frames.
class BoundedTable : public NodeTableTest {
 protected:
  BoundedTable() : NodeTableTest(Settings()) {}
  static TableSettings Settings() {
    TableSettings s;
    s.maxNodes = 3;
    s.forgetAfter = 10 * kSecond;
    return s;
  }
};

TEST_F(BoundedTable, TheOldestForgottenNodeGoesFirst) {
  Hear(Frame(1, 1), 0);
  Hear(Frame(2, 1), 1 * kSecond);
  Hear(Frame(3, 1), 2 * kSecond);
  Hear(Frame(1, 2), 11 * kSecond);  // node 1 stays, nodes 2 and 3 are forgotten
  // Node 2 (last heard at 1 s) and node 3 (at 2 s) are over 10 s silent. New nodes 4 and 5 push
  // out forgotten 2, then 3. Node 6 then evicts node 1, heard at 11 s, before 4 and 5.
  Tick(12 * kSecond + 1);
  EXPECT_EQ(Row(2).state, NodeState::Forgotten);
  EXPECT_EQ(Row(3).state, NodeState::Forgotten);
  Hear(Frame(4, 1), 13 * kSecond);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_THROW(Row(2), std::runtime_error);  // forgotten first
  EXPECT_NO_THROW(Row(3));
  Hear(Frame(5, 1), 14 * kSecond);
  EXPECT_THROW(Row(3), std::runtime_error);
  // No forgotten node left: the one heard longest ago goes.
  Hear(Frame(6, 1), 15 * kSecond);
  EXPECT_THROW(Row(1), std::runtime_error);
  EXPECT_NO_THROW(Row(4));
  EXPECT_NO_THROW(Row(5));
  EXPECT_NO_THROW(Row(6));
  EXPECT_EQ(table.evicted(), 3u);
}

// Malformed frames go to a separate list keyed by the frame's source MAC, holding a count and the
// last result. The event names the interface as its LAN.
TEST_F(NodeTableTest, MalformedFramesAreCountedForTheirSource) {
  beaconwatch::DecodeResult bad;
  bad.status = beaconwatch::DecodeStatus::UnknownTlv;
  bad.found = 40;
  bad.frame.source = NodeMac(9);
  table.Malformed(bad, eth1, kSecond, events);
  bad.status = beaconwatch::DecodeStatus::NoEnd;
  table.Malformed(bad, eth1, 2 * kSecond, events);
  EXPECT_EQ(table.size(), 0u);  // a malformed frame makes no node
  const auto* source = table.MalformedFrom(NodeMac(9));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->frames, 2u);
  EXPECT_EQ(source->lastResult.status, beaconwatch::DecodeStatus::NoEnd);
  ASSERT_EQ(Count(EventKind::Malformed), 2u);
  EXPECT_EQ(table.LanName(events[0].lan), "eth1");
}

TEST_F(BoundedTable, TheSourceOfMalformedFramesHeardLongestAgoGoesFirst) {
  beaconwatch::DecodeResult bad;
  bad.status = beaconwatch::DecodeStatus::NoEnd;
  const auto mac = [](uint32_t n) { return Mac{0x02, 0xBA, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; };
  const auto from = [&](uint32_t n, Micros at) {
    bad.frame.source = mac(n);
    table.Malformed(bad, eth1, at, events);
  };
  from(1, 1 * kSecond);
  from(2, 2 * kSecond);
  from(3, 3 * kSecond);
  from(1, 4 * kSecond);  // 1 heard again: 2 is now the one heard longest ago
  // A fourth source pushes out 2, the one heard longest ago.
  from(4, 5 * kSecond);
  EXPECT_EQ(table.MalformedSources().size(), 3u);
  EXPECT_EQ(table.MalformedFrom(mac(2)), nullptr);
  ASSERT_NE(table.MalformedFrom(mac(1)), nullptr);
  EXPECT_EQ(table.MalformedFrom(mac(1))->frames, 2u);
  // A flood of new sources: the table stays bounded, the newest stay.
  for (uint32_t n = 100; n < 1100; ++n) from(n, static_cast<Micros>(n) * kSecond);
  // The survivors are listed oldest first: 1097, 1098 and 1099, heard at 1097 s to 1099 s.
  const auto sources = table.MalformedSources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0]->source, mac(1097));
  EXPECT_EQ(sources[2]->source, mac(1099));
}

}  // namespace
