// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/judge/node_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/beaconwatch/table_frames.h"

namespace {

using beaconwatch::Event;
using beaconwatch::kSecond;
using beaconwatch::Mac;
using beaconwatch::Micros;
using beaconwatch::NodeState;
using beaconwatch::NodeTable;
using beaconwatch::PairMemory;
using beaconwatch::ReadNodeMemory;
using beaconwatch::RememberedLan;
using beaconwatch::RememberedNode;
using beaconwatch::Role;
using beaconwatch::TableSettings;
using beaconwatch::WriteNodeMemory;
using table_frames::Frame;
using table_frames::NodeMac;

constexpr Micros kWall = 1'765'650'000 * kSecond;  // a wall-clock time, as the service's clock gives

std::vector<PairMemory> Sample() {
  RememberedNode dan{NodeMac(1), 20, Role::Dan, false, {}, NodeState::Alive, kWall + 123'456,
                     {{'A', "eth1", kWall + 123'456}, {'B', "eth2", kWall + 100'000}}};
  RememberedNode vdan{NodeMac(2), 30, Role::Vdan, true, NodeMac(9), NodeState::Forgotten, kWall - 3600 * kSecond,
                      {{0, "eth1", kWall - 3600 * kSecond}}};
  RememberedNode late{NodeMac(3), 23, Role::RedBox, false, {}, NodeState::Late, kWall, {}};
  return {{"plant-a", {dan, vdan}}, {"hall.b", {late}}};
}

TEST(NodeMemoryTest, WhatIsWrittenReadsBackTheSame) {
  const std::string text = WriteNodeMemory(Sample());
  EXPECT_EQ(text.rfind("beaconwatch-nodes 1\n", 0), 0u) << text;
  const auto read = ReadNodeMemory(text, 10);
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.pairs, Sample());
  // An empty memory is a sound one.
  const auto none = ReadNodeMemory(WriteNodeMemory({}), 10);
  EXPECT_EQ(none.error, "");
  EXPECT_TRUE(none.pairs.empty());
}

// Whatever is wrong with the text, nothing of it is taken, and the reason
// names the line where there is one.
TEST(NodeMemoryTest, ATextThatIsNoSoundMemoryIsRefusedWhole) {
  const std::string good = WriteNodeMemory(Sample());
  const std::string firstNode = good.substr(0, good.find("hall.b"));  // the line of node 3 and the end cut off
  struct Case {
    const char* name;
    std::string text;
    size_t maxNodes;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", 10, "empty"},
      {"another file", "[pair a]\ninterfaces = eth1\n", 10, "line 1: no memory"},
      {"another version", "beaconwatch-nodes 2\nend 0\n", 10, "line 1: version 2, not 1"},
      {"cut at a line's end", firstNode, 10, "cut short (no end line)"},
      {"cut inside a line", good.substr(0, good.size() - 3), 10, "cut short (no end of line)"},
      {"a line lost", firstNode + "end 3\n", 10, "the end counts other nodes"},
      {"more than the tables hold", good, 2, "line 5: more nodes than the tables hold"},
      {"larger than it can be", good + std::string(20 * 1024, '#'), 10, "larger than"},
      {"after the end", good + "plant-a 00:15:4e:00:00:07 20 dan - alive 1.000000\n", 10, "more after its end"},
      {"a damaged MAC", "beaconwatch-nodes 1\np 00:15:4e:00:00 20 dan - alive 1.000000\nend 1\n", 10, "line 2: not a node"},
      {"a state not kept", "beaconwatch-nodes 1\np 00:15:4e:00:00:01 20 dan - missing 1.000000\nend 1\n", 10,
       "line 2: not a node"},
      {"a damaged time", "beaconwatch-nodes 1\np 00:15:4e:00:00:01 20 dan - alive 1.0x0000\nend 1\n", 10,
       "line 2: not a node"},
      {"a time past the year 9999", "beaconwatch-nodes 1\np 00:15:4e:00:00:01 20 dan - alive 253402300800.000000\nend 1\n",
       10, "line 2: not a node"},
      {"a damaged LAN", "beaconwatch-nodes 1\np 00:15:4e:00:00:01 20 dan - alive 1.000000 C/eth1/1.000000\nend 1\n",
       10, "line 2: not a node"},
      {"a byte of garbage", "beaconwatch-nodes 1\np 00:15:4e:00:00:01 20 dan - al\x01ve 1.000000\nend 1\n", 10,
       "line 2: not a node"},
      {"an overlong line", "beaconwatch-nodes 1\n" + std::string(2000, 'x') + "\nend 0\n", 10,
       "line 2: longer than a line can be"},
  };
  for (const Case& c : cases) {
    const auto read = ReadNodeMemory(c.text, c.maxNodes);
    EXPECT_NE(read.error.find(c.reason), std::string::npos) << c.name << ": " << read.error;
    EXPECT_TRUE(read.pairs.empty()) << c.name;
  }
}

TEST(NodeMemoryTest, ANodeOfManyLansKeepsWhatFitsALine) {
  RememberedNode node{NodeMac(1), 20, Role::Dan, false, {}, NodeState::Alive, kWall, {}};
  for (int i = 0; i < 64; ++i) node.lans.push_back({0, "interface" + std::to_string(i), kWall});
  const auto read = ReadNodeMemory(WriteNodeMemory({{"p", {node}}}), 1);
  ASSERT_EQ(read.error, "");
  ASSERT_EQ(read.pairs.size(), 1u);
  const auto& lans = read.pairs[0].nodes[0].lans;
  EXPECT_GT(lans.size(), 10u);
  EXPECT_LT(lans.size(), 64u);
  EXPECT_EQ(lans.front(), node.lans.front());
}

// A table restarted from its memory: each node as it was last known until
// it is heard again; then it starts afresh.
class RememberingTable : public testing::Test {
 protected:
  static TableSettings Settings() {
    TableSettings s;
    s.forgetAfter = 10 * kSecond;
    return s;
  }
  RememberingTable() : before(Settings()), after(Settings()) {
    for (NodeTable* table : {&before, &after}) {
      table->AddInterface("eth1", 'A');
      table->AddInterface("eth2", 'B');
    }
  }
  const beaconwatch::Node* In(const NodeTable& table, uint8_t n) { return table.Find(NodeMac(n)); }

  NodeTable before;
  NodeTable after;
  std::vector<Event> events;
};

TEST_F(RememberingTable, ANodeKnownBeforeIsKnownAsItWasUntilHeardAgain) {
  for (uint16_t i = 0; i < 5; ++i) {
    before.Heard(Frame(1, i), 0, kWall + i * kSecond, events);
    before.Heard(Frame(1, i), 1, kWall + i * kSecond + 10, events);
    before.Heard(Frame(2, i), 0, kWall + i * kSecond + 20, events);
  }
  before.Heard(Frame(2, 5), 0, kWall + 5 * kSecond, events);
  before.Tick(kWall + 13 * kSecond, events);  // both late
  before.Tick(kWall + 14 * kSecond + 11, events);  // node 1 forgotten, node 2 not yet
  ASSERT_EQ(In(before, 1)->state, NodeState::Forgotten);
  ASSERT_EQ(In(before, 2)->state, NodeState::Late);

  // Restarted a minute later: through its memory as text.
  const auto read = ReadNodeMemory(WriteNodeMemory({{"p", before.Memory()}}), 10);
  ASSERT_EQ(read.error, "");
  const Micros restart = kWall + 60 * kSecond;
  for (const RememberedNode& node : read.pairs.at(0).nodes) EXPECT_TRUE(after.Remember(node, restart));
  EXPECT_FALSE(after.Remember(read.pairs.at(0).nodes[0], restart));  // known already
  const beaconwatch::Node* one = In(after, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->state, NodeState::Forgotten);
  EXPECT_EQ(one->last, In(before, 1)->last);
  EXPECT_EQ(NodeType(*one), NodeType(*In(before, 1)));
  ASSERT_EQ(one->lans.size(), 2u);
  EXPECT_EQ(after.LanName(one->lans[1].key), before.LanName(In(before, 1)->lans[1].key));
  EXPECT_EQ(one->lans[1].last, kWall + 4 * kSecond + 10);
  EXPECT_EQ(one->frames(), 0u);  // counts start again
  EXPECT_EQ(In(after, 2)->state, NodeState::Late);

  // Still silent: node 2, late, is forgotten once silent for the forget
  // time since the restart (whether it was heard between the memory's last
  // write and the restart is not known), its last frame's time kept.
  events.clear();
  after.Tick(restart + 10 * kSecond, events);
  EXPECT_TRUE(events.empty());
  after.Tick(restart + 11 * kSecond, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, beaconwatch::EventKind::Forgotten);
  EXPECT_EQ(events[0].node, NodeMac(2));
  EXPECT_EQ(events[0].time, restart + 10 * kSecond);
  EXPECT_EQ(In(after, 2)->last, kWall + 5 * kSecond);

  // Heard again: afresh, heard again after it was forgotten.
  events.clear();
  after.Heard(Frame(1, 900), 0, restart + 12 * kSecond, events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, beaconwatch::EventKind::Heard);
  EXPECT_TRUE(events[0].again);
  EXPECT_FALSE(In(after, 1)->remembered);
  EXPECT_EQ(In(after, 1)->state, NodeState::Alive);
  EXPECT_EQ(In(after, 1)->frames(), 1u);
  EXPECT_EQ(In(after, 1)->lans.size(), 1u);
}

// The memory is written when something changes: after a crash it may hold
// an alive node's last frame from an hour before. Heard within the forget
// time of the restart, it is never said forgotten; an expected node known
// from before is not missing.
TEST_F(RememberingTable, ANodeAliveWhenLastWrittenIsNotForgottenAtTheRestart) {
  const Micros restart = kWall + 3600 * kSecond;
  after.Expect({NodeMac(1), NodeMac(2)});
  for (uint8_t n : {1, 3}) {
    ASSERT_TRUE(after.Remember({NodeMac(n), 20, Role::Dan, false, {}, NodeState::Alive, kWall, {{'A', "eth1", kWall}}},
                               restart));
  }
  EXPECT_EQ(In(after, 1)->state, NodeState::Alive);
  EXPECT_TRUE(In(after, 1)->expectedNode);
  EXPECT_EQ(In(after, 2)->state, NodeState::Missing);
  after.Tick(restart + 1 * kSecond, events);
  after.Heard(Frame(1, 1), 0, restart + 2 * kSecond, events);
  after.Tick(restart + 10 * kSecond, events);
  for (const Event& event : events) EXPECT_NE(event.kind, beaconwatch::EventKind::Forgotten) << beaconwatch::MacText(event.node);
  EXPECT_EQ(In(after, 1)->state, NodeState::Alive);
  EXPECT_EQ(In(after, 3)->state, NodeState::Alive);
  after.Tick(restart + 11 * kSecond, events);
  EXPECT_EQ(In(after, 3)->state, NodeState::Forgotten);
  EXPECT_EQ(In(after, 3)->last, kWall);
}

TEST_F(RememberingTable, ALanOfAnInterfaceNoLongerWatchedIsLeftOut) {
  RememberedNode node{NodeMac(1), 20, Role::Dan, false, {}, NodeState::Alive, kWall,
                      {{'A', "eth1", kWall}, {'B', "eth7", kWall}}};
  ASSERT_TRUE(after.Remember(node, kWall));
  ASSERT_EQ(In(after, 1)->lans.size(), 1u);
  EXPECT_EQ(after.InterfaceName(In(after, 1)->lans[0].key.interface), "eth1");
}

TEST_F(RememberingTable, AFullTableRemembersNoMore) {
  TableSettings small = Settings();
  small.maxNodes = 1;
  NodeTable table(small);
  table.AddInterface("eth1");
  RememberedNode node{NodeMac(1), 20, Role::Dan, false, {}, NodeState::Alive, kWall, {}};
  EXPECT_TRUE(table.Remember(node, kWall));
  node.mac = NodeMac(2);
  EXPECT_FALSE(table.Remember(node, kWall));
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
