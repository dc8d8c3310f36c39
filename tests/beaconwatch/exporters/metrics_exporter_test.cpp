// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/exporters/metrics_exporter.h"

#include <gtest/gtest.h>

#include "beaconwatch/views/status_line.h"
#include "tests/beaconwatch/field_table.h"
#include "tests/beaconwatch/judged_pair.h"
#include "tests/beaconwatch/table_frames.h"
#include "tests/support/process.h"
#include "tests/support/testbed.h"

namespace {

using beaconwatch::DecodedFrame;
using beaconwatch::Event;
using beaconwatch::InterfaceHealth;
using beaconwatch::kSecond;
using beaconwatch::Mac;
using beaconwatch::MetricsScrape;
using beaconwatch::MetricsText;
using beaconwatch::Micros;
using beaconwatch::NodeTable;
using beaconwatch::PairView;

constexpr Micros kT0 = 1'700'000'000 * kSecond;

using table_frames::Frame;
using table_frames::NodeMac;

// Two pairs: "plant-a" with a node on A and B (one number missing on B),
// a node that went silent and was forgotten, and a source of malformed
// frames; "hall" with one node on its single interface.
class MetricsTest : public testing::Test {
 protected:
  MetricsTest() : plantA(Settings()), hall(Settings()) {
    eth1 = plantA.AddInterface("eth1");
    plantA.AddInterface("eth2");
    hall.AddInterface("eth3");
    for (uint16_t s = 1; s <= 9; ++s) {
      plantA.Heard(Frame(1, s, 'A'), eth1, kT0 + s * 2 * kSecond, events);
      if (s != 3) plantA.Heard(Frame(1, s, 'B'), eth1, kT0 + s * 2 * kSecond + 1000, events);
      hall.Heard(Frame(9, s, 0), 0, kT0 + s * 2 * kSecond, events);
    }
    plantA.Heard(Frame(2, 7, 'A'), eth1, kT0, events);
    beaconwatch::DecodeResult bad;
    bad.status = beaconwatch::DecodeStatus::UnknownTlv;
    bad.frame.source = NodeMac(0xbd);
    bad.found = 40;
    plantA.Malformed(bad, eth1, kT0, events);
    plantA.Tick(kT0 + 20 * kSecond, events);  // node 2 silent for 20 s: forgotten after 5
    hall.Tick(kT0 + 20 * kSecond, events);
  }
  static beaconwatch::TableSettings Settings() {
    beaconwatch::TableSettings settings;
    settings.forgetAfter = 5 * kSecond;
    settings.maxNodes = 3;
    return settings;
  }
  std::vector<PairView> Views() {
    return {{"plant-a", &plantA, {{"eth1", true, "", 11, 0}, {"eth2", false, "No such device", 0, 0}}},
            {"hall", &hall, {{"eth3", true, "", 5, 2}}}};
  }

  NodeTable plantA;
  NodeTable hall;
  uint8_t eth1 = 0;
  std::vector<Event> events;
};

TEST_F(MetricsTest, EveryNodeHasItsSeriesByPairNodeAndLan) {
  const std::string text = MetricsText([&] { return Views(); });
  for (const char* line : {
           "beaconwatch_nodes{pair=\"plant-a\",state=\"alive\"} 1\n",
           "beaconwatch_nodes{pair=\"plant-a\",state=\"forgotten\"} 1\n",
           "beaconwatch_nodes{pair=\"hall\",state=\"alive\"} 1\n",
           "beaconwatch_interface_capturing{pair=\"plant-a\",interface=\"eth2\"} 0\n",
           "beaconwatch_interface_dropped_frames_total{pair=\"hall\",interface=\"eth3\"} 2\n",
           "beaconwatch_node_info{pair=\"plant-a\",node=\"02:00:00:00:00:01\",type=\"DANP\"} 1\n",
           "beaconwatch_node_state{pair=\"plant-a\",node=\"02:00:00:00:00:02\",state=\"forgotten\"} 1\n",
           "beaconwatch_node_frames_total{pair=\"plant-a\",node=\"02:00:00:00:00:01\",lan=\"A\"} 9\n",
           "beaconwatch_node_frames_total{pair=\"plant-a\",node=\"02:00:00:00:00:01\",lan=\"B\"} 8\n",
           // numbers 1 to 5 judged (the newest, 9, is 4 past 5): 3 came on A only
           "beaconwatch_node_sequence_heard_total{pair=\"plant-a\",node=\"02:00:00:00:00:01\",heard=\"both\"} 4\n",
           "beaconwatch_node_sequence_heard_total{pair=\"plant-a\",node=\"02:00:00:00:00:01\",heard=\"a_only\"} 1\n",
           "beaconwatch_node_sequence_lost_total{pair=\"plant-a\",node=\"02:00:00:00:00:01\"} 0\n",
           "beaconwatch_node_sequence_missed_one_lan_total{pair=\"plant-a\",node=\"02:00:00:00:00:01\"} 1\n",
           "beaconwatch_node_sequence_missed_unknown_total{pair=\"plant-a\",node=\"02:00:00:00:00:01\"} 0\n",
           "beaconwatch_node_sequence_missed_total{pair=\"plant-a\",node=\"02:00:00:00:00:01\",lan=\"B\"} 1\n",
           "beaconwatch_node_sequence_missed_total{pair=\"plant-a\",node=\"02:00:00:00:00:01\",lan=\"A\"} 0\n",
           "beaconwatch_node_frames_total{pair=\"hall\",node=\"02:00:00:00:00:09\",lan=\"eth3\"} 9\n",
           "beaconwatch_node_last_seen_timestamp_seconds{pair=\"plant-a\",node=\"02:00:00:00:00:01\",lan=\"B\"} "
           "1700000018.001\n",
           "beaconwatch_node_last_seen_timestamp_seconds{pair=\"plant-a\",node=\"02:00:00:00:00:02\",lan=\"A\"} "
           "1700000000.000\n",
           "beaconwatch_malformed_frames_total{pair=\"plant-a\",node=\"02:00:00:00:00:bd\"} 1\n",
           "beaconwatch_table_capacity_nodes{pair=\"plant-a\"} 3\n",
           "beaconwatch_table_full{pair=\"plant-a\"} 0\n",
           "beaconwatch_table_refused_nodes_total{pair=\"hall\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  // Each family once, with its help and type, all its samples together.
  EXPECT_EQ(text.find("# TYPE beaconwatch_node_frames_total counter\n"),
            text.rfind("# TYPE beaconwatch_node_frames_total counter\n"));
  const size_t family = text.find("# TYPE beaconwatch_node_frames_total");
  const size_t next = text.find("# HELP", family);
  for (size_t at = text.find("beaconwatch_node_frames_total{"); at != std::string::npos;
       at = text.find("beaconwatch_node_frames_total{", at + 1)) {
    EXPECT_GT(at, family);
    EXPECT_LT(at, next);
  }
}

TEST_F(MetricsTest, PiecesOfAnySizeMakeTheSameExposition) {
  const std::string whole = MetricsText([&] { return Views(); });
  for (size_t budget : {1u, 50u, 700u}) {
    MetricsScrape scrape([&] { return Views(); });
    std::string pieces;
    size_t count = 0;
    while (scrape.Next(pieces, budget)) ++count;
    EXPECT_EQ(pieces, whole) << budget;
    EXPECT_GT(count, 1u) << budget;
  }
}

// Between two pieces the capture goes on: a node that leaves the table is
// left out, a pair that goes is skipped, and nothing refers to either.
TEST_F(MetricsTest, ATableThatChangesBetweenPiecesStaysSound) {
  bool hallThere = true;
  MetricsScrape scrape([&] {
    auto views = Views();
    if (!hallThere) views.pop_back();
    return views;
  });
  std::string text;
  ASSERT_TRUE(scrape.Next(text, 1));  // the first piece: the per-pair figures
  // Two new nodes evict the forgotten one (at most 3), the hall pair goes.
  plantA.Heard(Frame(3, 1, 'A'), eth1, kT0 + 21 * kSecond, events);
  plantA.Heard(Frame(4, 1, 'A'), eth1, kT0 + 21 * kSecond, events);
  ASSERT_EQ(plantA.Find(NodeMac(2)), nullptr);
  hallThere = false;
  while (scrape.Next(text, 1)) {
  }
  EXPECT_EQ(text.find("node=\"02:00:00:00:00:02\""), std::string::npos) << text;
  EXPECT_EQ(text.find("node=\"02:00:00:00:00:03\""), std::string::npos);  // came after the scrape began
  EXPECT_EQ(text.find("node=\"02:00:00:00:00:09\""), std::string::npos);
  EXPECT_NE(text.find("beaconwatch_node_frames_total{pair=\"plant-a\",node=\"02:00:00:00:00:01\",lan=\"A\"} 9"),
            std::string::npos);
}

TEST_F(MetricsTest, PromtoolFindsNoProblem) {
  if (testing_support::Shell("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  testing_support::ProcessOptions options;
  options.input = MetricsText([&] { return Views(); });
  const auto result = testing_support::RunProcess({"/bin/sh", "-c", "exec promtool check metrics"}, options);
  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
  EXPECT_EQ(result.out + result.err, "");
}

TEST_F(MetricsTest, TheStatusLineCountsNodesAndNamesProblems) {
  EXPECT_EQ(beaconwatch::WatchStatus(Views(), {}),
            "2 pairs, 3 nodes: 2 alive, 0 late, 1 forgotten; plant-a eth2: not capturing: No such device; hall "
            "eth3: 2 frames dropped by the kernel");
  EXPECT_EQ(beaconwatch::WatchStatus({}, {"reload refused: line 3: x"}),
            "watching no LAN pair (none configured); reload refused: line 3: x");
}

// A pair that names the nodes it expects: one never heard is missing (its
// state, and no type nor counts it does not have), every node says whether
// it is expected; the pair that expects none has no such series. The status
// line counts the missing.
TEST_F(MetricsTest, ExpectedNodesMissingOrNotAndTheUnexpected) {
  plantA.Expect({NodeMac(1), NodeMac(7)});
  const std::string text = MetricsText([&] { return Views(); });
  for (const char* line : {
           "beaconwatch_nodes{pair=\"plant-a\",state=\"missing\"} 1\n",
           "beaconwatch_nodes{pair=\"hall\",state=\"missing\"} 0\n",
           "beaconwatch_node_state{pair=\"plant-a\",node=\"02:00:00:00:00:07\",state=\"missing\"} 1\n",
           "beaconwatch_node_expected{pair=\"plant-a\",node=\"02:00:00:00:00:07\"} 1\n",
           "beaconwatch_node_expected{pair=\"plant-a\",node=\"02:00:00:00:00:01\"} 1\n",
           "beaconwatch_node_expected{pair=\"plant-a\",node=\"02:00:00:00:00:02\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  size_t seven = 0;
  for (size_t at = text.find("node=\"02:00:00:00:00:07\""); at != std::string::npos;
       at = text.find("node=\"02:00:00:00:00:07\"", at + 1)) {
    ++seven;
  }
  EXPECT_EQ(seven, 2u) << text;  // its state and that it is expected
  EXPECT_EQ(text.find("beaconwatch_node_expected{pair=\"hall\""), std::string::npos);
  EXPECT_NE(beaconwatch::WatchStatus(Views(), {}).find("2 pairs, 4 nodes: 2 alive, 0 late, 1 forgotten, 1 missing"),
            std::string::npos);
  // Retired: gone from every series, and counted as having left.
  ASSERT_TRUE(plantA.Retire(NodeMac(2)));
  const std::string after = MetricsText([&] { return Views(); });
  EXPECT_EQ(after.find("node=\"02:00:00:00:00:02\""), std::string::npos);
  EXPECT_NE(after.find("beaconwatch_nodes_left_total{pair=\"plant-a\"} 1\n"), std::string::npos);
}

// A node with both ports on LAN A and one with its ports swapped: their
// frames on the wrong LAN by the LAN they came in on, and said in the
// status line; a node plugged right has none. Duplicates and numbers not
// captured by the LAN where they happened.
TEST(MetricsField, WrongLanFramesAreCountedWhereTheyCameIn) {
  field_table::FieldTable field;
  const auto views = [&] { return std::vector<PairView>{{"field", &field.table, {}}}; };
  const std::string text = MetricsText(views);
  const auto sample = [](const char* family, uint8_t node, const char* lan, int value) {
    return std::string("beaconwatch_node_") + family + "_total{pair=\"field\",node=\"" +
           beaconwatch::MacText(NodeMac(node)) + "\",lan=\"" + lan + "\"} " + std::to_string(value) + "\n";
  };
  for (const std::string& line : {
           sample("wrong_lan_frames", field_table::kBothOnA, "A", field_table::kRounds),
           sample("wrong_lan_frames", field_table::kSwapped, "A", field_table::kRounds),
           sample("wrong_lan_frames", field_table::kSwapped, "B", field_table::kRounds),
           sample("wrong_lan_frames", field_table::kRight, "A", 0),
           sample("wrong_lan_frames", field_table::kRight, "B", 0),
           // Captured twice on A, three rounds dropped by B's capture.
           sample("duplicate_frames", field_table::kMirrored, "A", field_table::kRounds),
           sample("duplicate_frames", field_table::kMirrored, "B", 0),
           sample("sequence_not_captured", field_table::kMirrored, "B", field_table::kDropped),
           sample("sequence_not_captured", field_table::kMirrored, "A", 0),
           sample("sequence_missed", field_table::kMirrored, "B", 0),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  // Heard on A only: no series for a LAN that carried nothing of it.
  EXPECT_EQ(text.find("node=\"02:00:00:00:00:01\",lan=\"B\""), std::string::npos);
  EXPECT_EQ(beaconwatch::WatchStatus(views(), {}),
            "1 pair, 7 nodes: 7 alive, 0 late, 0 forgotten; field: 2 nodes with frames on the wrong LAN");
}

// A table of room for one node, heard while a second comes three times:
// full, and said in the metrics and the status line; one with room says
// nothing.
TEST(MetricsFull, AFullTableIsAProblemOfItsPair) {
  beaconwatch::TableSettings one;
  one.maxNodes = 1;
  NodeTable full(one), roomy;
  const uint8_t in = full.AddInterface("eth1", 'A');
  roomy.AddInterface("eth2", 'A');
  std::vector<Event> events;
  for (uint16_t s = 1; s <= 3; ++s) {
    full.Heard(Frame(1, s, 'A'), in, kT0 + s * kSecond, events);
    full.Heard(Frame(2, s, 'A'), in, kT0 + s * kSecond + 10, events);
    roomy.Heard(Frame(2, s, 'A'), 0, kT0 + s * kSecond + 10, events);
  }
  const auto views = [&] {
    return std::vector<PairView>{{"tiny", &full, {{"eth1", true, "", 6, 0}}}, {"hall", &roomy, {{"eth2", true, "", 3, 0}}}};
  };
  const std::string text = MetricsText(views);
  for (const char* line : {
           "beaconwatch_table_full{pair=\"tiny\"} 1\n",
           "beaconwatch_table_refused_nodes_total{pair=\"tiny\"} 3\n",
           "beaconwatch_table_capacity_nodes{pair=\"tiny\"} 1\n",
           "beaconwatch_nodes_evicted_total{pair=\"tiny\"} 0\n",
           "beaconwatch_table_full{pair=\"hall\"} 0\n",
           "beaconwatch_table_refused_nodes_total{pair=\"hall\"} 0\n",
           "beaconwatch_table_capacity_nodes{pair=\"hall\"} 10000\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("node=\"02:00:00:00:00:02\",lan=\"A\"} 3"), text.rfind("node=\"02:00:00:00:00:02\",lan=\"A\"} 3"))
      << "the refused node has series only in the pair with room";
  EXPECT_EQ(beaconwatch::WatchStatus(views(), {}),
            "2 pairs, 2 nodes: 2 alive, 0 late, 0 forgotten; tiny: table full: 3 refused");
}

}  // namespace

// Each LAN of a pair judged as a whole: up or down while judged, and
// whether it is; no sample of up while it cannot be judged (too few nodes),
// and nothing at all of a pair of one interface. The status line names a
// LAN down, and a ring broken on one side.
TEST(MetricsLans, EachLanOfAJudgedPairHasItsJudgement) {
  std::vector<Event> events;
  judged_pair::Pair hall2;  // LAN B cut at 30 s under 20 nodes
  hall2.Play(20, [](int, int t) { return std::pair{true, t < 30}; }, 0, 60, judged_pair::kFileClock, events);
  judged_pair::Pair small;  // two nodes: too few
  small.Play(2, [](int, int t) { return std::pair{true, t < 30}; }, 0, 60, judged_pair::kFileClock, events);
  judged_pair::Pair ring({}, true);  // a ring broken next to port A
  ring.Play(20, [](int, int t) { return std::pair{t < 30, true}; }, 0, 60, judged_pair::kFileClock, events);
  NodeTable solo;
  solo.AddInterface("eth9");
  beaconwatch::LanJudge soloJudge;
  soloJudge.Judge(solo, judged_pair::kFileClock, events);
  const auto views = [&] {
    return std::vector<PairView>{{"hall-2", &hall2.table, {}, &hall2.judge},
                                 {"small", &small.table, {}, &small.judge},
                                 {"ring", &ring.table, {}, &ring.judge},
                                 {"solo", &solo, {}, &soloJudge}};
  };
  const std::string text = MetricsText(views);
  for (const char* line : {
           "beaconwatch_lan_up{pair=\"hall-2\",lan=\"A\"} 1\n",
           "beaconwatch_lan_up{pair=\"hall-2\",lan=\"B\"} 0\n",
           "beaconwatch_lan_judged{pair=\"hall-2\",lan=\"B\"} 1\n",
           "beaconwatch_lan_judged{pair=\"small\",lan=\"A\"} 0\n",
           "beaconwatch_lan_judged{pair=\"small\",lan=\"B\"} 0\n",
           "beaconwatch_lan_up{pair=\"ring\",lan=\"A\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("beaconwatch_lan_up{pair=\"small\""), std::string::npos) << text;
  EXPECT_EQ(text.find("pair=\"solo\",lan="), std::string::npos) << text;
  EXPECT_NE(beaconwatch::WatchStatus(views(), {}).find(
                "hall-2: LAN B down (20 nodes silent on it); ring: ring broken on A's side (20 nodes silent on it)"),
            std::string::npos)
      << beaconwatch::WatchStatus(views(), {});
  if (testing_support::Shell("command -v promtool >/dev/null 2>&1") == 0) {
    testing_support::ProcessOptions options;
    options.input = text;
    const auto result = testing_support::RunProcess({"/bin/sh", "-c", "exec promtool check metrics"}, options);
    EXPECT_EQ(result.out + result.err, "");
  }
}
