// SPDX-License-Identifier: Apache-2.0
// BeaconWatch's node table over SNMP, against Debian's own snmpd as the
// master agent, run by the test in a namespace of the test bed with a
// configuration of its own; a real BeaconCast sends. What snmpwalk lists
// is what BeaconWatch's JSON snapshot holds; a forgotten node leaves the
// walk while the others keep their indices; a node back gets a new one;
// snmpd restarted, the subagent comes back by itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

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

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

  void StartSnmpd() { snmpd = StartMaster("snmpd", socket(), 161); }

  // An snmpd of its own name, with a configuration of its own: the master
  // agent, its AgentX socket here, a community on the namespace's loopback
  // at `port`; its state files here too.
  std::unique_ptr<Process> StartMaster(const std::string& name, const std::string& agentx, int port) {
    std::ofstream(temp / (name + ".conf")) << "master agentx\n"
                                           << "agentXSocket " << agentx << "\n"
                                           << "agentXPerms 0600 0700\n"
                                           << "agentaddress udp:127.0.0.1:" << port << "\n"
                                           << "rocommunity watch 127.0.0.1\n";
    ProcessOptions options = InPeer();
    options.discardOutput = true;
    return std::make_unique<Process>(std::vector<std::string>{kSnmpd, "-f", "-Lo", "-C", "-c", temp / (name + ".conf"),
                                                              "-p", temp / (name + ".pid")},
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

  Walk WalkNodes(int port = 161) {
    Walk walk;
    const auto run = testing_support::RunProcess({"snmpwalk", "-On", "-Ox", "-Ot", "-v2c", "-c", "watch", "-t", "5",
                                                  "127.0.0.1:" + std::to_string(port), kNodes},
                                                 InPeer());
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
  Walk WaitForWalk(const std::set<std::string>& expected, int port = 161) {
    Walk walk;
    const bool seen = Eventually([&] {
      walk = WalkNodes(port);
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
  const auto restarted = std::chrono::steady_clock::now();
  walk = WaitForWalk(all);
  std::cout << "lreNodesTable served again " << Seconds(std::chrono::steady_clock::now() - restarted)
            << " s after snmpd started again\n";
  for (const char* card : {"c0", "c2"}) EXPECT_EQ(walk.rows[indexOf[macs[card]]].mac, macs[card]) << walk.text;

  sender->Stop(SIGKILL);
  const auto end = watch->Stop(SIGTERM);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
  snmpd->Stop(SIGTERM);
}

// BeaconWatch as a service (--config), its configuration reloaded with
// SIGHUP; what it tells systemd (READY, STATUS) read from a notify socket
// of the test's own, its log from its standard error.
class SnmpService : public SnmpLive {
 protected:
  void SetUp() override {
    SnmpLive::SetUp();
    if (IsSkipped()) return;
    notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = temp / "notify";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    // Read all the time, as systemd does: a sender whose messages are not
    // read waits once the socket's queue is full.
    reader = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = recv(notify, buffer, sizeof buffer, 0)) > 0;) {
        const std::string message(buffer, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mutex);
        notified += message + "\n";
        const auto at = message.find("STATUS=");
        if (at != std::string::npos) status = message.substr(at + 7, message.find('\n', at) - at - 7);
      }
    });
  }
  void TearDown() override {
    if (notify < 0) return;
    shutdown(notify, SHUT_RDWR);
    reader.join();
    close(notify);
  }

  void Configure(const std::string& text) { std::ofstream(temp / "watch.conf") << text; }

  void StartService() {
    ProcessOptions options = InPeer();
    options.env["NOTIFY_SOCKET"] = temp / "notify";
    // Its log (standard error) read as it comes, with its output.
    service = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --config \"$1\" 2>&1",
                                                                 BinaryPath("BeaconWatch"), temp / "watch.conf"},
                                        options);
    ASSERT_TRUE(Eventually([&] { return Notified().find("READY=1") != std::string::npos; })) << service->Output();
  }

  // SIGHUP, then the log line that says how the reload went.
  std::string Reload() {
    const size_t before = service->Output().size();
    kill(service->pid(), SIGHUP);
    std::string said;
    EXPECT_TRUE(Eventually([&] {
      said = service->Output().substr(before);
      return said.find("reloaded") != std::string::npos || said.find("reload refused") != std::string::npos;
    })) << service->Output();
    return said;
  }

  // Every message to the notify socket so far; the newest status line.
  std::string Notified() {
    std::lock_guard<std::mutex> lock(mutex);
    return notified;
  }
  std::string Status() {
    std::lock_guard<std::mutex> lock(mutex);
    return status;
  }
  bool StatusSays(const std::string& text) {
    return Eventually([&] { return Status().find(text) != std::string::npos; });
  }

  // The sender, the service (which ends as asked) and the masters stopped.
  void End() {
    sender->Stop(SIGKILL);
    const auto end = service->Stop(SIGTERM);
    EXPECT_EQ(end.exitStatus, 0) << end.out;
    for (auto* master : {&secondSnmpd, &snmpd}) {
      if (*master) (*master)->Stop(SIGTERM);
    }
  }

  std::string Scrape(int port) {
    return testing_support::RunProcess(
               {"curl", "-s", "-m", "10", "http://127.0.0.1:" + std::to_string(port) + "/metrics"}, InPeer())
        .out;
  }

  // Whether snmpd at `port` serves no row of lreNodesTable now that the
  // subagent has left it (it answers, and answers no row).
  bool NoRows(int port) {
    return Eventually([&] {
      const Walk walk = WalkNodes(port);
      return walk.ok && walk.rows.empty();
    });
  }

  int notify = -1;
  std::thread reader;
  std::mutex mutex;
  std::string notified;
  std::string status;
  std::unique_ptr<Process> service;
  std::unique_ptr<Process> secondSnmpd;
};

constexpr int kSecondPort = 1161;  // the second snmpd's

TEST_F(SnmpService, TheAgentxSocketChangesGoesAndComesBackFiveTimesInARow) {
  if (testing_support::Shell("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string second = temp / "agentx2";
  const auto pair = [&](const std::string& agentx) {
    return "[pair plant]\ninterfaces = pc0 pc1\n[exporters]\nmetrics = 127.0.0.1:9662\nagentx = " + agentx + "\n";
  };
  // No master yet: the service starts, and says it waits.
  Configure(pair(socket()));
  StartService();
  EXPECT_TRUE(StatusSays("SNMP: waiting for the master agent at " + socket())) << Status();
  EXPECT_TRUE(StatusSays("metrics on 127.0.0.1:9662")) << Status();
  StartSnmpd();
  secondSnmpd = StartMaster("snmpd2", second, kSecondPort);
  StartSender();
  const std::set<std::string> all = {macs["c0"], macs["c1"]};  // the cards on pc0 and pc1
  WaitForWalk(all);
  EXPECT_TRUE(StatusSays("SNMP connected to " + socket())) << Status();

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // To the second master: the first forgets the table.
    Configure(pair(second));
    EXPECT_NE(Reload().find("reloaded"), std::string::npos);
    WaitForWalk(all, kSecondPort);
    EXPECT_TRUE(NoRows(161)) << WalkNodes(161).text;
    EXPECT_TRUE(StatusSays("SNMP connected to " + second)) << Status();
    // None: neither has it, and the status line names no SNMP.
    Configure(pair("none"));
    EXPECT_NE(Reload().find("reloaded"), std::string::npos);
    EXPECT_TRUE(NoRows(kSecondPort)) << WalkNodes(kSecondPort).text;
    EXPECT_TRUE(NoRows(161)) << WalkNodes(161).text;
    EXPECT_TRUE(StatusSays("metrics on 127.0.0.1:9662")) << Status();
    EXPECT_TRUE(Eventually([&] { return Status().find("SNMP") == std::string::npos; })) << Status();
    // Back to the first.
    Configure(pair(socket()));
    EXPECT_NE(Reload().find("reloaded"), std::string::npos);
    WaitForWalk(all);
    EXPECT_TRUE(StatusSays("SNMP connected to " + socket())) << Status();
  }
  const std::string log = service->Output();
  EXPECT_EQ(log.find("cannot register"), std::string::npos) << log;

  End();
}

TEST_F(SnmpService, ARefusedReloadChangesNothingAndSaysWhichStep) {
  if (testing_support::Shell("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string second = temp / "agentx2";
  Configure("[pair plant]\ninterfaces = pc0 pc1\n[exporters]\nmetrics = 127.0.0.1:9662\nagentx = " + socket() + "\n");
  StartSnmpd();
  secondSnmpd = StartMaster("snmpd2", second, kSecondPort);
  StartService();
  StartSender();
  const std::set<std::string> all = {macs["c0"], macs["c1"]};  // the cards on pc0 and pc1
  WaitForWalk(all);
  ASSERT_TRUE(Eventually([&] { return Scrape(9662).find("pair=\"plant\"") != std::string::npos; }));

  // Each wants a second pair, the endpoint elsewhere and the other master;
  // one step of each cannot be done.
  const std::string wanted = "[pair plant]\ninterfaces = pc0 pc1\n[pair hall]\ninterfaces = pc2\n[exporters]\n";
  const struct {
    const char* what;
    std::string text;
    const char* said;
  } cases[] = {
      {"not sound", wanted + "metrics = 127.0.0.1:9663\nagentx = " + second + "\nmetric = 1\n", "line 8: unknown key"},
      {"an AgentX socket Net-SNMP cannot address",
       wanted + "metrics = 127.0.0.1:9663\nagentx = /" + std::string(120, 'a') + "\n",
       "SNMP: agentx /aaa"},
      {"a metrics address that cannot listen", wanted + "metrics = 192.0.2.1:9663\nagentx = " + second + "\n",
       "metrics: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(c.text);
    const std::string said = Reload();
    EXPECT_NE(said.find("reload refused, the running configuration stays: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_TRUE(StatusSays("reload refused: ")) << Status();
    // The endpoint where it was, one pair; the subagent with the first
    // master, the second without the table.
    const std::string scrape = Scrape(9662);
    EXPECT_NE(scrape.find("pair=\"plant\""), std::string::npos) << scrape;
    EXPECT_EQ(scrape.find("pair=\"hall\""), std::string::npos) << scrape;
    EXPECT_EQ(Scrape(9663), "");
    WaitForWalk(all);
    EXPECT_TRUE(NoRows(kSecondPort)) << WalkNodes(kSecondPort).text;
    EXPECT_NE(Get(kNodeName).find("STRING: \"plant\""), std::string::npos) << Get(kNodeName);
  }

  // Sound again: all of it at once.
  Configure(wanted + "metrics = 127.0.0.1:9663\nagentx = " + second + "\n");
  EXPECT_NE(Reload().find("reloaded"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return Scrape(9663).find("pair=\"hall\"") != std::string::npos; }));
  EXPECT_EQ(Scrape(9662), "");
  EXPECT_TRUE(NoRows(161)) << WalkNodes(161).text;
  EXPECT_TRUE(StatusSays("2 pairs")) << Status();
  EXPECT_TRUE(Eventually([&] { return Status().find("reload refused") == std::string::npos; })) << Status();

  End();
}

TEST_F(SnmpService, SnmpdRestartedOrHungTheTableComesBack) {
  Configure("[pair plant]\ninterfaces = pc0 pc1\n[exporters]\nagentx = " + socket() + "\n");
  StartSnmpd();
  StartService();
  StartSender();
  const std::set<std::string> all = {macs["c0"], macs["c1"]};  // the cards on pc0 and pc1
  WaitForWalk(all);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    snmpd->Stop(SIGTERM);
    EXPECT_TRUE(StatusSays("SNMP: waiting for the master agent at " + socket())) << Status();
    StartSnmpd();
    const auto started = std::chrono::steady_clock::now();
    WaitForWalk(all);
    std::cout << "lreNodesTable served again " << Seconds(std::chrono::steady_clock::now() - started)
              << " s after snmpd started again\n";
  }
  EXPECT_NE(service->Output().find("lost the master agent at " + socket()), std::string::npos) << service->Output();
  // A master that hangs (stopped, its socket open): its silence to the
  // pings is noticed, and when it goes on the table is served again.
  kill(snmpd->pid(), SIGSTOP);
  EXPECT_TRUE(StatusSays("SNMP: waiting for the master agent at " + socket())) << Status();
  EXPECT_TRUE(Eventually([&] { return service->Output().find("does not answer") != std::string::npos; }))
      << service->Output();
  kill(snmpd->pid(), SIGCONT);
  WaitForWalk(all);
  End();
}

}  // namespace
