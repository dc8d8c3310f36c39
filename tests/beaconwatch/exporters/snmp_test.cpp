// SPDX-License-Identifier: Apache-2.0
// BeaconWatch's node table over SNMP, against Debian's own snmpd as the
// master agent, run by the test in a namespace of the test bed with a
// configuration of its own; a real BeaconCast sends. What snmpwalk lists
// is what BeaconWatch's JSON snapshot holds; a forgotten node leaves the
// walk while the others keep their indices; a node back gets a new one;
// snmpd restarted, the subagent comes back by itself.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/eventually.h"
#include "tests/support/frame_capture.h"
#include "tests/support/process.h"
#include "tests/support/sender_cards.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::BinaryPath;
using testing_support::Eventually;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::TestBed;

constexpr const char* kSnmpd = "/usr/sbin/snmpd";
constexpr const char* kNodes = ".1.0.62439.2.21.1.1.0.2";       // lreNodesTable
constexpr const char* kNodesEntry = ".1.0.62439.2.21.1.1.0.2.1.";
constexpr const char* kCntNodes = ".1.0.62439.2.21.1.1.0.1.1.14.1";  // lreCntNodes of pair 1
constexpr const char* kNodeName = ".1.0.62439.2.21.0.1.0.1.1.4.1";   // lreNodeName of pair 1
const auto& kCards = testing_support::SenderCards::kNames;

// BeaconWatch's type as lreRemNodeType's value.
int MibType(const std::string& type) {
  static const std::map<std::string, int> types = {{"DANP", 0},       {"DANP-DA", 0},    {"TLV22", 0},
                                                   {"RedBox-PRP", 1}, {"RedBox-PRP-DA", 1}, {"VDAN-PRP", 2},
                                                   {"DANH", 3},       {"RedBox-HSR", 4}, {"VDAN-HSR", 5}};
  const auto found = types.find(type);
  return found == types.end() ? -1 : found->second;
}

// One row of lreNodesTable as the walk shows it.
struct WalkRow {
  std::string mac;
  long lastA = -1;
  long lastB = -1;
  int type = -1;
};

struct Walk {
  bool ok = false;
  std::map<uint32_t, WalkRow> rows;  // by lreNodesIndex (pair 1)
  std::string text;
};

std::string MacFromHex(const std::string& hex) {
  std::istringstream in(hex);
  std::string mac;
  for (std::string byte; in >> byte;) {
    if (!mac.empty()) mac += ':';
    for (char& c : byte) c = static_cast<char>(tolower(c));
    mac += byte;
  }
  return mac;
}

class SnmpLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
    if (access(kSnmpd, X_OK) != 0) GTEST_SKIP() << "snmpd is not installed (Debian package snmpd)";
    if (testing_support::Shell("command -v snmpwalk >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "snmpwalk is not installed (Debian package snmp)";
    }
    bed = std::make_unique<TestBed>();
    cards = std::make_unique<testing_support::SenderCards>(*bed, temp.path());
    for (const char* card : kCards) macs[card] = cards->mac(card);
    // snmpd's own configuration: the master agent, its socket here, a
    // community on the namespace's loopback; its state files here too.
    std::ofstream(temp / "snmpd.conf") << "master agentx\n"
                                       << "agentXSocket " << socket() << "\n"
                                       << "agentXPerms 0600 0700\n"
                                       << "agentaddress udp:127.0.0.1:161\n"
                                       << "rocommunity watch 127.0.0.1\n";
  }

  std::string socket() const { return temp / "agentx"; }

  ProcessOptions InPeer() {
    ProcessOptions options;
    options.netns = bed->peer();
    // Net-SNMP's state files (snmpd writes one named like its configuration
    // when it stops) in a directory of their own.
    options.env = {{"MIBS", ""}, {"MIBDIRS", ""}, {"SNMP_PERSISTENT_DIR", temp / "state"}, {"HOME", temp.path()}};
    return options;
  }

  void StartSnmpd() {
    ProcessOptions options = InPeer();
    options.discardOutput = true;
    snmpd = std::make_unique<Process>(
        std::vector<std::string>{kSnmpd, "-f", "-Lo", "-C", "-c", temp / "snmpd.conf", "-p", temp / "snmpd.pid"},
        options);
  }

  void StartSender() { sender = cards->StartSender(); }

  // BeaconWatch on the peers, one LAN pair over SNMP; JSON snapshots every
  // 0.5 s into a file (a pipe the test reads only now and then would hold
  // it up), nodes forgotten after 4 s.
  void StartWatch() {
    ProcessOptions options = InPeer();
    options.outputFile = temp / "watch.json";
    watch = std::make_unique<Process>(
        std::vector<std::string>{BinaryPath("BeaconWatch"), "--json", "--snapshot", "0.5", "--forget", "4",
                                 "--agentx", socket(), "pc0", "pc1", "pc2"},
        options);
    ASSERT_TRUE(Eventually([&] { return !LastSnapshot().empty(); }));
  }

  // The newest whole line that is a snapshot (its keys in no order the
  // test relies on), or "".
  std::string LastSnapshot() {
    std::ifstream in(temp / "watch.json");
    std::string last;
    for (std::string line; std::getline(in, line);) {
      if (!in.eof() && line.find("\"event\":\"snapshot\"") != std::string::npos) last = line;
    }
    return last;
  }

  Walk WalkNodes() {
    Walk walk;
    const auto run = testing_support::RunProcess(
        {"snmpwalk", "-On", "-Ox", "-Ot", "-v2c", "-c", "watch", "-t", "5", "127.0.0.1", kNodes}, InPeer());
    walk.text = run.out + run.err;
    if (run.exitStatus != 0) return walk;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(kNodesEntry, 0) != 0) continue;  // "No Such Object ...": no row
      unsigned column = 0, pair = 0, index = 0;
      if (sscanf(line.c_str() + strlen(kNodesEntry), "%u.%u.%u", &column, &pair, &index) != 3) return walk;
      const std::string value = line.substr(line.find(": ") + 2);
      EXPECT_EQ(pair, 1u) << line;
      WalkRow& row = walk.rows[index];
      if (column == 2) row.mac = MacFromHex(value);
      if (column == 3) row.lastA = std::stol(value);
      if (column == 4) row.lastB = std::stol(value);
      if (column == 5) row.type = std::stoi(value);
    }
    walk.ok = true;
    return walk;
  }

  std::string Get(const std::string& oid) {
    const auto run =
        testing_support::RunProcess({"snmpget", "-On", "-v2c", "-c", "watch", "127.0.0.1", oid}, InPeer());
    return run.out;
  }

  // BeaconWatch's newest snapshot: its unforgotten nodes, by MAC.
  std::map<std::string, json> Snapshot() {
    std::map<std::string, json> nodes;
    const std::string last = LastSnapshot();
    if (last.empty()) return nodes;
    const json snapshot = json::parse(last);
    for (const auto& node : snapshot["nodes"]) {
      if (node["state"] != "forgotten") nodes[node["mac"]] = node;
    }
    return nodes;
  }

  // Waits until the walk lists exactly the MACs given; returns it.
  Walk WaitForWalk(const std::set<std::string>& expected) {
    Walk walk;
    const bool seen = Eventually([&] {
      walk = WalkNodes();
      std::set<std::string> listed;
      for (const auto& [index, row] : walk.rows) listed.insert(row.mac);
      return walk.ok && listed == expected;
    });
    EXPECT_TRUE(seen) << walk.text;
    return walk;
  }

  std::unique_ptr<TestBed> bed;
  testing_support::TempDir temp;
  std::unique_ptr<testing_support::SenderCards> cards;
  std::map<std::string, std::string> macs;
  std::unique_ptr<Process> snmpd;
  std::unique_ptr<Process> sender;
  std::unique_ptr<Process> watch;
};

TEST_F(SnmpLive, TheWalkListsTheTableFollowsItAndOutlivesSnmpd) {
  // BeaconWatch first: it waits for the master agent, and connects when
  // snmpd comes.
  StartWatch();
  StartSnmpd();
  StartSender();
  const std::set<std::string> all = {macs["c0"], macs["c1"], macs["c2"]};
  Walk walk = WaitForWalk(all);

  // The same nodes, MACs and types as BeaconWatch's own snapshot.
  ASSERT_TRUE(Eventually([&] { return Snapshot().size() == 3; })) << LastSnapshot();
  auto snapshot = Snapshot();
  std::map<std::string, uint32_t> indexOf;
  for (const auto& [index, row] : walk.rows) {
    SCOPED_TRACE(row.mac);
    ASSERT_EQ(snapshot.count(row.mac), 1u);
    EXPECT_EQ(row.type, MibType(snapshot[row.mac]["type"])) << snapshot[row.mac].dump();
    // Times since the last frame (hundredths of a second): a node heard
    // within its forget time has one of them below it.
    EXPECT_GE(row.lastA, 0);
    EXPECT_GE(row.lastB, 0);
    EXPECT_LT(std::min(row.lastA, row.lastB), 400) << walk.text;
    indexOf[row.mac] = index;
  }
  EXPECT_EQ(walk.rows[indexOf[macs["c0"]]].type, 1);  // BeaconCast's PRP card: a PRP RedBox
  EXPECT_EQ(walk.rows[indexOf[macs["c2"]]].type, 4);  // its HSR card: an HSR RedBox
  EXPECT_NE(Get(kNodeName).find("STRING: \"pc0,pc1,pc2\""), std::string::npos) << Get(kNodeName);
  EXPECT_NE(Get(kCntNodes).find("INTEGER: 3"), std::string::npos) << Get(kCntNodes);

  // Card 1 taken down: forgotten, it leaves the walk; the others keep
  // their indices.
  bed->Ip("link set c1 down");
  walk = WaitForWalk({macs["c0"], macs["c2"]});
  for (const char* card : {"c0", "c2"}) {
    EXPECT_EQ(walk.rows.count(indexOf[macs[card]]), 1u) << card << "\n" << walk.text;
    EXPECT_EQ(walk.rows[indexOf[macs[card]]].mac, macs[card]) << walk.text;
  }
  EXPECT_TRUE(Eventually([&] { return Snapshot().count(macs["c1"]) == 0; }));  // forgotten there too
  EXPECT_NE(Get(kCntNodes).find("INTEGER: 2"), std::string::npos) << Get(kCntNodes);

  // Back: a new row, under an index no node had before.
  bed->Ip("link set c1 up");
  walk = WaitForWalk(all);
  for (const auto& [index, row] : walk.rows) {
    if (row.mac == macs["c1"]) {
      EXPECT_GT(index, std::max({indexOf[macs["c0"]], indexOf[macs["c1"]], indexOf[macs["c2"]]})) << walk.text;
    }
  }

  // snmpd stops: BeaconWatch goes on capturing; snmpd back, the subagent
  // registers again by itself.
  snmpd->Stop(SIGTERM);
  ASSERT_FALSE(WalkNodes().ok);
  const std::string before = LastSnapshot();
  ASSERT_TRUE(Eventually([&] { return LastSnapshot() != before; }));  // snapshots go on
  EXPECT_TRUE(watch->Running());
  StartSnmpd();
  walk = WaitForWalk(all);
  for (const char* card : {"c0", "c2"}) EXPECT_EQ(walk.rows[indexOf[macs[card]]].mac, macs[card]) << walk.text;

  sender->Stop(SIGKILL);
  const auto end = watch->Stop(SIGTERM);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
  snmpd->Stop(SIGTERM);
}

}  // namespace
