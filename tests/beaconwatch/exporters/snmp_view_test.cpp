// SPDX-License-Identifier: Apache-2.0
// What the SNMP subagent serves, on its own: the node types a manager sees,
// indices that hold while a node stays and are never handed to another,
// the times last seen on LAN A and B, and the pairs' rows.
#include <gtest/gtest.h>

#include <map>

#include "beaconwatch/exporters/snmp_agent.h"
#include "tests/beaconwatch/decoded_frames.h"

namespace {

using beaconwatch::Event;
using beaconwatch::kSecond;
using beaconwatch::Micros;
using beaconwatch::NodeTable;
using beaconwatch::RemoteNodeType;
using beaconwatch::SnmpView;
using beaconwatch::TableSettings;
using beaconwatch::WatchedPair;

constexpr Micros kStart = 1'800'000'000 * kSecond;

using testing_support::NodeMac;

class SnmpViewTest : public testing::Test {
 protected:
  SnmpViewTest() : table(Settings()) {
    first = table.AddInterface("eth1");
    second = table.AddInterface("eth2");
  }
  static TableSettings Settings() {
    TableSettings settings;
    settings.forgetAfter = 10 * kSecond;
    return settings;
  }
  void Hear(uint8_t n, Micros at, char lan = 'A', uint8_t interface = 0) {
    table.Heard(testing_support::NodeFrame(n, 0, lan), interface, at, events);
  }
  // The index of each node served, by its last MAC byte.
  std::map<uint8_t, uint32_t> Indices() {
    view.Refresh({{"lan1", &table}});
    std::map<uint8_t, uint32_t> indices;
    for (const auto& row : view.nodes()) indices[row.mac[5]] = row.index;
    return indices;
  }

  NodeTable table;
  uint8_t first = 0;
  uint8_t second = 0;
  std::vector<Event> events;
  SnmpView view;
};

TEST(RemoteType, MapsEveryKindOfNodeToTheNearestTypeOfTheMib) {
  const struct {
    uint8_t tlv;
    beaconwatch::Role role;
    RemoteNodeType type;
  } cases[] = {
      {20, beaconwatch::Role::Dan, RemoteNodeType::Danp},
      {21, beaconwatch::Role::Dan, RemoteNodeType::Danp},  // DANP-DA: no type of its own
      {22, beaconwatch::Role::Dan, RemoteNodeType::Danp},  // the obsolete TLV: of the PRP family
      {23, beaconwatch::Role::Dan, RemoteNodeType::Danh},
      {20, beaconwatch::Role::RedBox, RemoteNodeType::RedBoxP},
      {21, beaconwatch::Role::RedBox, RemoteNodeType::RedBoxP},
      {22, beaconwatch::Role::RedBox, RemoteNodeType::RedBoxP},
      {23, beaconwatch::Role::RedBox, RemoteNodeType::RedBoxH},
      {20, beaconwatch::Role::Vdan, RemoteNodeType::VdanP},
      {22, beaconwatch::Role::Vdan, RemoteNodeType::VdanP},
      {23, beaconwatch::Role::Vdan, RemoteNodeType::VdanH},
  };
  for (const auto& c : cases) {
    beaconwatch::Node node;
    node.nodeTlv = c.tlv;
    node.role = c.role;
    EXPECT_EQ(beaconwatch::RemoteType(node), c.type) << int(c.tlv) << " " << int(c.role);
  }
}

TEST(TicksSince, CountsHundredthsAndNeverGoesNegativeOrWraps) {
  EXPECT_EQ(beaconwatch::TicksSince(kStart, kStart + 1'234'567), 123u);
  EXPECT_EQ(beaconwatch::TicksSince(kStart, kStart), 0u);
  EXPECT_EQ(beaconwatch::TicksSince(kStart + kSecond, kStart), 0u);  // the clock stepped back
  EXPECT_EQ(beaconwatch::TicksSince(0, Micros{1} << 62), UINT32_MAX);
}

// An index holds while its node stays; a newcomer gets one never used
// before, whatever its MAC; a node forgotten and heard again is a new row.
TEST_F(SnmpViewTest, KeepsEachNodesIndexAndNeverHandsItToAnother) {
  Hear(5, kStart);
  Hear(9, kStart);
  EXPECT_EQ(Indices(), (std::map<uint8_t, uint32_t>{{5, 1}, {9, 2}}));

  Hear(1, kStart + kSecond);  // a smaller MAC comes last: it goes last
  EXPECT_EQ(Indices(), (std::map<uint8_t, uint32_t>{{1, 3}, {5, 1}, {9, 2}}));

  // 5 falls silent and is forgotten; the others stay where they were.
  for (Micros t = 2; t <= 12; t += 2) {
    Hear(1, kStart + t * kSecond);
    Hear(9, kStart + t * kSecond);
  }
  table.Tick(kStart + 12 * kSecond, events);
  EXPECT_EQ(Indices(), (std::map<uint8_t, uint32_t>{{1, 3}, {9, 2}}));
  ASSERT_EQ(view.pairs().size(), 1u);
  EXPECT_EQ(view.pairs()[0].nodes, 2);

  // Back: a new entry of the table, so a new row, not index 1 again.
  Hear(5, kStart + 13 * kSecond);
  EXPECT_EQ(Indices(), (std::map<uint8_t, uint32_t>{{1, 3}, {5, 4}, {9, 2}}));
  EXPECT_EQ(view.pairs()[0].nodes, 3);
  // The rows come in index order, as a walk sees them.
  std::vector<uint32_t> order;
  for (const auto& row : view.nodes()) order.push_back(row.index);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 4}));
}

// Forgotten and heard again between two refreshes: the table made a new
// entry, and so does the view.
TEST_F(SnmpViewTest, ANodeForgottenBetweenTwoLooksStillGetsANewIndex) {
  Hear(5, kStart);
  EXPECT_EQ(Indices()[5], 1u);
  table.Tick(kStart + 11 * kSecond, events);
  Hear(5, kStart + 12 * kSecond);
  EXPECT_EQ(Indices()[5], 2u);
}

// An expected node never heard has no type to serve: no row, until heard.
TEST_F(SnmpViewTest, AMissingNodeHasNoRowUntilHeard) {
  table.Expect({testing_support::NodeMac(1), testing_support::NodeMac(2)});
  Hear(2, 10 * kSecond);
  EXPECT_EQ(Indices().count(1), 0u);
  EXPECT_EQ(Indices().count(2), 1u);
  Hear(1, 11 * kSecond);
  EXPECT_EQ(Indices().count(1), 1u);
}

TEST_F(SnmpViewTest, TellsWhenANodeWasLastHeardOnEachLan) {
  Hear(1, kStart, 'A');
  Hear(1, kStart + 3 * kSecond, 'B');
  Hear(1, kStart + 4 * kSecond, 'A');
  Hear(2, kStart + kSecond, 'B');  // never on A: its A timer runs from when it came
  Hear(3, kStart + kSecond, 0, first);   // no trailer: the pair's first interface is A
  Hear(3, kStart + 2 * kSecond, 0, second);  // and its second B
  view.Refresh({{"lan1", &table}});
  std::map<uint8_t, std::pair<Micros, Micros>> last;
  for (const auto& row : view.nodes()) last[row.mac[5]] = {row.lastA, row.lastB};
  EXPECT_EQ(last[1], std::make_pair(kStart + 4 * kSecond, kStart + 3 * kSecond));
  EXPECT_EQ(last[2], std::make_pair(kStart + kSecond, kStart + kSecond));
  EXPECT_EQ(last[3], std::make_pair(kStart + kSecond, kStart + 2 * kSecond));
}

// Each pair keeps its index by name while it is watched, with its own
// nodes and their own indices.
TEST_F(SnmpViewTest, ServesEachPairUnderAStableIndex) {
  NodeTable other;
  other.AddInterface("eth3");
  Hear(1, kStart);
  other.Heard(testing_support::NodeFrame(7, 0, 'A'), 0, kStart, events);
  other.Heard(testing_support::NodeFrame(8, 0, 'B'), 0, kStart, events);
  view.Refresh({{"lan1", &table}, {"lan2", &other}});
  ASSERT_EQ(view.pairs().size(), 2u);
  EXPECT_EQ(view.pairs()[0].name, "lan1");
  EXPECT_EQ(view.pairs()[0].nodes, 1);
  EXPECT_EQ(view.pairs()[1].name, "lan2");
  EXPECT_EQ(view.pairs()[1].nodes, 2);
  ASSERT_EQ(view.nodes().size(), 3u);
  EXPECT_EQ(view.nodes()[0].pair, 1u);
  EXPECT_EQ(view.nodes()[1].pair, 2u);
  EXPECT_EQ(view.nodes()[1].index, 1u);
  EXPECT_EQ(view.nodes()[2].index, 2u);

  // lan1 goes from the configuration: lan2 keeps its index and its nodes'.
  view.Refresh({{"lan2", &other}});
  ASSERT_EQ(view.pairs().size(), 1u);
  EXPECT_EQ(view.pairs()[0].index, 2u);
  EXPECT_EQ(view.nodes()[1].index, 2u);
  // A pair added later gets an index not used before.
  view.Refresh({{"lan2", &other}, {"lan1", &table}});
  EXPECT_EQ(view.pairs()[1].index, 3u);
}

// Which master agent addresses a reload refuses before anything changes.
TEST(AgentxSocket, APathMustBeAbsoluteAndFitAUnixSocket) {
  const std::string longest(107, 'a');  // sun_path holds 108 bytes with the closing NUL
  const struct {
    std::string socket;
    bool sound;
  } cases[] = {
      {"/var/agentx/master", true},
      {"unix:/var/agentx/master", true},
      {"tcp:localhost:705", true},
      {"/" + longest.substr(1), true},
      {"/" + longest, false},
      {"unix:/" + longest, false},
      {"agentx/master", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(beaconwatch::AgentxSocketProblem(c.socket).empty(), c.sound) << c.socket;
  }
}

}  // namespace
