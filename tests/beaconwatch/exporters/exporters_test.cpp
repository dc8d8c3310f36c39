// SPDX-License-Identifier: Apache-2.0
// BeaconWatch as a service on the test bed, against the real servers that
// read it: Debian's Prometheus scrapes its endpoint and evaluates the
// shipped alert rules, promtool checks the exposition; clients that send
// garbage or open a thousand connections at once do not hold up the
// capture; a reload keeps the node tables and refuses a bad file. Every
// server runs as a program of the test inside the test bed's namespace.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/exposition.h"
#include "tests/support/paced_sender.h"
#include "tests/support/process.h"
#include "tests/support/slow_clients.h"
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

constexpr int kMetricsPort = 19662;
constexpr int kPrometheusPort = 19090;

bool Installed(const std::string& program) {
  return testing_support::Shell("command -v " + program + " >/dev/null 2>&1") == 0;
}

// Frames numbered `first` to `last` of the PRP nodes 0, 2 and 4 (their LAN
// is the interface: the frames carry no trailer).
void SendPrpNodes(int fd, uint32_t first, uint32_t last) {
  for (uint32_t sequence = first; sequence <= last; ++sequence) {
    for (uint32_t node : {0u, 2u, 4u}) {
      const auto frame = testing_support::NodeBeacon(node, sequence);
      ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    }
  }
}

std::string Frames(const std::string& mac, const std::string& lan, const std::string& pair = "plant") {
  return "beaconwatch_node_frames_total{pair=\"" + pair + "\",node=\"" + mac + "\",lan=\"" + lan + "\"}";
}

class Exporters : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
    if (!Installed("curl")) GTEST_SKIP() << "curl is not installed";
    bed = std::make_unique<TestBed>();
    bed->AddCard("c0");
    bed->AddCard("c1");
    lanA = testing_support::RawSocketOn(bed->host(), "c0");
    lanB = testing_support::RawSocketOn(bed->host(), "c1");
  }
  void TearDown() override {
    if (lanA >= 0) close(lanA);
    if (lanB >= 0) close(lanB);
  }

  // The nodes' memory in the test's own directory.
  void WriteConfig(const std::string& text) {
    std::ofstream(temp / "beaconwatch.conf") << text << "[service]\nstate = " << (temp / "nodes.state") << "\n";
  }
  static std::string PairConfig(const std::string& interfaces) {
    return "[pair plant]\ninterfaces = " + interfaces + "\n[exporters]\nmetrics = " + std::to_string(kMetricsPort) +
           "\n";
  }

  // BeaconWatch with the test's file, in the peer namespace, its messages
  // collected; returns once its endpoint answers.
  void StartWatch(const std::string& extra = "") {
    ProcessOptions options;
    options.netns = bed->peer();
    watch = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec " + BinaryPath("BeaconWatch") + " " + extra + " --config " +
                                     (temp / "beaconwatch.conf") + " 2>&1"},
        options);
    ASSERT_TRUE(Eventually([&] { return !Scrape().empty() || !watch->Running(); })) << watch->Output();
    ASSERT_TRUE(watch->Running()) << watch->Output();
  }

  std::string Curl(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.netns = bed->peer();
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec curl -s -m 20 \"$@\"", "curl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::RunProcess(argv, options).out;
  }
  std::string Scrape() { return Curl({"http://127.0.0.1:" + std::to_string(kMetricsPort) + "/metrics"}); }
  json Query(const std::string& promql) {
    const std::string out = Curl({"-G", "http://127.0.0.1:" + std::to_string(kPrometheusPort) + "/api/v1/query",
                                  "--data-urlencode", "query=" + promql});
    return json::parse(out.empty() ? "{}" : out, nullptr, false);
  }
  // Debian's Prometheus in the peer namespace, scraping the endpoint every
  // `interval` seconds (its timeout the same) with the shipped rules.
  std::unique_ptr<Process> StartPrometheus(int interval = 1) {
    const std::string rules = std::string(BEACONCAST_SOURCE_DIR) + "/deploy/prometheus/beaconwatch-rules.yml";
    std::ofstream(temp / "prometheus.yml") << "global:\n  scrape_interval: " << interval << "s\n  scrape_timeout: "
                                           << interval << "s\n  evaluation_interval: 1s\n"
                                           << "rule_files: ['" << rules << "']\n"
                                           << "scrape_configs:\n  - job_name: beaconwatch\n    static_configs:\n"
                                           << "      - targets: ['127.0.0.1:" << kMetricsPort << "']\n";
    ProcessOptions options;
    options.netns = bed->peer();
    return std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec prometheus --config.file=" + (temp / "prometheus.yml") +
                                     " --storage.tsdb.path=" + (temp / "data") + " --web.listen-address=127.0.0.1:" +
                                     std::to_string(kPrometheusPort) + " >" + (temp / "prometheus.log") + " 2>&1"},
        options);
  }
  std::string PrometheusLog() { return testing_support::RunProcess({"/bin/cat", temp / "prometheus.log"}).out; }

  // The series a query returns, by the labels named.
  std::map<std::string, double> Series(const std::string& promql, const std::vector<std::string>& labels) {
    std::map<std::string, double> found;
    const json answer = Query(promql);
    if (answer.is_discarded() || !answer.contains("data")) return found;
    for (const auto& one : answer["data"]["result"]) {
      std::string key;
      for (const auto& label : labels) key += (key.empty() ? "" : " ") + one["metric"].value(label, std::string("-"));
      found[key] = std::stod(one["value"][1].get<std::string>());
    }
    return found;
  }

  std::unique_ptr<TestBed> bed;
  testing_support::TempDir temp;
  int lanA = -1;
  int lanB = -1;
  std::unique_ptr<Process> watch;
};

// Prometheus scrapes the endpoint: every node's series by pair, node and
// LAN; the shipped rules load and a forgotten node's alert fires.
TEST_F(Exporters, PrometheusScrapesEveryNodeAndItsRulesFire) {
  if (!Installed("prometheus") || !Installed("promtool")) {
    GTEST_SKIP() << "Debian's prometheus package is not installed (scripts/setup.sh installs it)";
  }
  WriteConfig(PairConfig("pc0 pc1"));
  StartWatch("--forget 3");
  // Three nodes, ten frames each on LAN A, the same ten on LAN B but one.
  // As PRP sends: each number on A, then on B.
  for (uint32_t sequence = 1; sequence <= 10; ++sequence) {
    SendPrpNodes(lanA, sequence, sequence);
    if (sequence != 6) SendPrpNodes(lanB, sequence, sequence);
    std::this_thread::sleep_for(50ms);  // a steady interval for the node table's judgement
  }
  std::unique_ptr<Process> prometheus = StartPrometheus(1);
  std::map<std::string, double> frames;
  const bool scraped = Eventually([&] {
    frames = Series("beaconwatch_node_frames_total", {"pair", "node", "lan"});
    return frames.size() == 6;
  });
  ASSERT_TRUE(scraped) << PrometheusLog();
  // Prometheus keeps its connection between scrapes (and asks for gzip,
  // which it reads): one connection, the same before and after two more.
  const auto established = [&] {
    ProcessOptions inPeer;
    inPeer.netns = bed->peer();
    return testing_support::RunProcess(
               {"ss", "-tnH", "state", "established", "( sport = :" + std::to_string(kMetricsPort) + " )"}, inPeer)
        .out;
  };
  const auto scrapesSoFar = [&] { return Series("count_over_time(up{job=\"beaconwatch\"}[1h])", {"job"})["beaconwatch"]; };
  const std::string kept = established();
  const double before = scrapesSoFar();
  ASSERT_TRUE(Eventually([&] { return scrapesSoFar() >= before + 2; })) << PrometheusLog();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1) << kept;
  EXPECT_EQ(established(), kept);
  for (uint32_t node : {0u, 2u, 4u}) {
    const std::string mac = testing_support::NodeBeaconMac(node);
    // The pair's first interface is LAN A, its second B.
    EXPECT_EQ(frames["plant " + mac + " A"], 10) << mac;
    EXPECT_EQ(frames["plant " + mac + " B"], 9) << mac;
  }
  const auto missed = Series("beaconwatch_node_sequence_missed_total", {"node", "lan"});
  EXPECT_EQ(missed.at(testing_support::NodeBeaconMac(2) + " B"), 1);
  EXPECT_EQ(missed.at(testing_support::NodeBeaconMac(2) + " A"), 0);
  EXPECT_EQ(Series("beaconwatch_interface_capturing", {"interface"}),
            (std::map<std::string, double>{{"pc0", 1}, {"pc1", 1}}));
  EXPECT_EQ(Series("up", {"job"}), (std::map<std::string, double>{{"beaconwatch", 1}}));

  // The shipped rules loaded; the nodes, silent now, are forgotten after
  // 3 s and stay in the table with that state: the alert fires for each.
  const json rulesLoaded = json::parse(Curl({"http://127.0.0.1:" + std::to_string(kPrometheusPort) + "/api/v1/rules"}));
  size_t healthy = 0;
  for (const auto& group : rulesLoaded["data"]["groups"]) {
    for (const auto& rule : group["rules"]) healthy += rule["health"] == "ok" ? 1 : 0;
  }
  // Every rule of the file, healthy.
  std::ifstream shipped(std::string(BEACONCAST_SOURCE_DIR) + "/deploy/prometheus/beaconwatch-rules.yml");
  size_t inFile = 0;
  for (std::string line; std::getline(shipped, line);) {
    inFile += line.find("- alert: ") != std::string::npos || line.find("- record: ") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(inFile, 0u);
  EXPECT_EQ(healthy, inFile) << rulesLoaded.dump();
  EXPECT_TRUE(Eventually([&] {
    return Series("ALERTS{alertname=\"NodeForgotten\",alertstate=\"firing\"}", {"node"}).size() == 3;
  })) << Query("ALERTS").dump();

  // promtool finds no problem in a scrape.
  ProcessOptions check;
  check.input = Scrape();
  const auto linted = testing_support::RunProcess({"/bin/sh", "-c", "exec promtool check metrics"}, check);
  EXPECT_EQ(linted.exitStatus, 0) << linted.out << linted.err;
  EXPECT_EQ(linted.out + linted.err, "");
  prometheus->Stop(SIGTERM);
}

// LAN B cut under three nodes: the service judges it down, exports it and
// says it once in its journal; restarted with its memory, it exports the
// LAN down from its first scrape and does not say it again; it says it up
// once it carries them again.
TEST_F(Exporters, ALanCutIsSaidOnceAndExported) {
  WriteConfig(PairConfig("pc0 pc1"));
  StartWatch();
  uint32_t sequence = 0;
  bool bCarries = true;
  // The three nodes' frames every 0.5 s, on B while it carries them, until
  // `condition` holds.
  const auto sendingUntil = [&](const auto& condition) {
    return Eventually([&] {
      ++sequence;
      SendPrpNodes(lanA, sequence, sequence);
      if (bCarries) SendPrpNodes(lanB, sequence, sequence);
      std::this_thread::sleep_for(500ms);
      return condition();
    });
  };
  const auto lanUp = [&](const std::string& lan) {
    return testing_support::ExpositionValue(Scrape(), "beaconwatch_lan_up{pair=\"plant\",lan=\"" + lan + "\"}");
  };
  ASSERT_TRUE(sendingUntil([&] { return lanUp("A") == 1 && lanUp("B") == 1; })) << Scrape();
  bCarries = false;
  ASSERT_TRUE(sendingUntil([&] { return lanUp("B") == 0; })) << Scrape() << watch->Output();
  EXPECT_EQ(lanUp("A"), 1);
  const std::string judgedB = "beaconwatch_lan_judged{pair=\"plant\",lan=\"B\"} 1\n";
  EXPECT_NE(Scrape().find(judgedB), std::string::npos);
  const auto said = [&](const std::string& text) {
    const std::string& output = watch->Output();
    size_t count = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
    return count;
  };
  const std::string down = "plant: LAN B down: 3 nodes silent on it and heard on A, 0 heard on it";
  EXPECT_EQ(said(down), 1u) << watch->Output();

  watch->Stop(SIGTERM);
  StartWatch();
  const std::string first = Scrape();
  EXPECT_EQ(testing_support::ExpositionValue(first, "beaconwatch_lan_up{pair=\"plant\",lan=\"B\"}"), 0) << first;
  EXPECT_NE(first.find(judgedB), std::string::npos) << first;
  // Past the first window, judged afresh from the frames: down still.
  const uint32_t restarted = sequence;
  ASSERT_TRUE(sendingUntil([&] { return sequence >= restarted + 30; }));
  EXPECT_EQ(lanUp("B"), 0) << Scrape();
  EXPECT_EQ(said("LAN B down"), 0u) << watch->Output();

  bCarries = true;
  ASSERT_TRUE(sendingUntil([&] { return lanUp("B") == 1; })) << Scrape() << watch->Output();
  EXPECT_EQ(said("plant: LAN B up: 3 nodes heard on it"), 1u) << watch->Output();
  EXPECT_EQ(said("LAN A"), 0u) << watch->Output();
}

// A thousand clients from three loopback addresses hold connections open,
// half of them silent, half trickling a request a byte at a time, and
// come back as soon as they are closed: Prometheus' scrapes, on a
// connection it keeps between them, all succeed meanwhile. (Their time is
// a figure: printed, never asserted.)
TEST_F(Exporters, PrometheusScrapesThroughAThousandSlowClients) {
  if (!Installed("prometheus")) GTEST_SKIP() << "Debian's prometheus package is not installed";
  WriteConfig(PairConfig("pc0"));
  StartWatch();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 1100u) << "too few descriptors for a thousand clients";

  constexpr int kInterval = 2;  // seconds between scrapes, and each one's timeout
  std::unique_ptr<Process> prometheus = StartPrometheus(kInterval);
  ASSERT_TRUE(Eventually([&] { return Series("up", {"job"})["beaconwatch"] == 1; })) << PrometheusLog();

  testing_support::SlowClients clients(bed->peer(), kMetricsPort);
  // 30 s of scrapes while the clients come and go.
  ASSERT_TRUE(Eventually([&] { return clients.connected() >= 1000; })) << clients.connected();
  std::this_thread::sleep_for(30s);
  const std::string window = "[30s]";
  const auto scrapes = Series("count_over_time(up{job=\"beaconwatch\"}" + window + ")", {"job"});
  const auto lowest = Series("min_over_time(up{job=\"beaconwatch\"}" + window + ")", {"job"});
  const auto longest = Series("max_over_time(scrape_duration_seconds{job=\"beaconwatch\"}" + window + ")", {"job"});
  EXPECT_GE(scrapes.count("beaconwatch") ? scrapes.at("beaconwatch") : 0, 30 / kInterval / 2) << PrometheusLog();
  EXPECT_EQ(lowest, (std::map<std::string, double>{{"beaconwatch", 1}})) << "a scrape failed\n" << PrometheusLog();
  EXPECT_GT(clients.closed(), 1000u) << "the clients were hardly closed: the slots were not fought over";
  const double seconds = longest.count("beaconwatch") ? longest.at("beaconwatch") : -1;
  printf("scrapes through 1,000 slow clients (%zu connections made, %zu closed by the endpoint): %.0f, all up, "
         "the longest %.3f s\n",
         clients.connected(), clients.closed(), scrapes.count("beaconwatch") ? scrapes.at("beaconwatch") : 0, seconds);
  RecordProperty("longest_scrape_seconds", std::to_string(seconds));
  EXPECT_TRUE(watch->Running()) << watch->Output();
  prometheus->Stop(SIGTERM);
}

// The nodes' memory, as a real Prometheus sees it: a forgotten node's alert
// fires through the gap in the scrapes while the watch restarts and after,
// since the watch remembers it; --retire resolves it at once; an expected
// node never heard fires NodeMissing.
TEST_F(Exporters, AForgottenNodeFiresAcrossARestartOfTheWatchUntilRetired) {
  if (!Installed("prometheus")) GTEST_SKIP() << "Debian's prometheus package is not installed";
  const std::string gone = testing_support::NodeBeaconMac(0);
  const std::string expected = testing_support::NodeBeaconMac(7);
  // The pair expects node 7, which never sends.
  WriteConfig("[pair plant]\ninterfaces = pc0\nexpect = " + expected + "\n[exporters]\nmetrics = " +
              std::to_string(kMetricsPort) + "\n");
  // The control socket in the test's directory, as the unit's RuntimeDirectory.
  const std::string runtime = "RUNTIME_DIRECTORY=" + temp.path() + " ";
  const auto start = [&] {
    ProcessOptions options;
    options.netns = bed->peer();
    watch = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 runtime + "exec " + BinaryPath("BeaconWatch") + " --forget 2 --config " +
                                     (temp / "beaconwatch.conf") + " 2>&1"},
        options);
    ASSERT_TRUE(Eventually([&] { return !Scrape().empty() || !watch->Running(); })) << watch->Output();
  };
  start();
  auto prometheus = StartPrometheus();
  SendPrpNodes(lanA, 1, 3);
  const auto firing = [&](const std::string& alert) {
    return Series("ALERTS{alertname=\"" + alert + "\",alertstate=\"firing\"}", {"node"});
  };
  // Nodes 0, 2 and 4 sent.
  std::map<std::string, double> goneFires;
  for (uint32_t node : {0u, 2u, 4u}) goneFires[testing_support::NodeBeaconMac(node)] = 1;
  ASSERT_TRUE(Eventually([&] { return firing("NodeForgotten") == goneFires; })) << Query("ALERTS").dump();

  // The watch stops: no scrape answers, the alert holds through the gap.
  watch->Stop(SIGTERM);
  ASSERT_TRUE(Eventually([&] {
    return Series("up", {"job"}) == std::map<std::string, double>{{"beaconwatch", 0}} &&
           Series("beaconwatch_table_capacity_nodes", {"pair"}).empty();
  }));
  EXPECT_EQ(firing("NodeForgotten"), goneFires) << Query("ALERTS").dump();
  start();
  ASSERT_TRUE(Eventually([&] { return Series("up", {"job"}) == std::map<std::string, double>{{"beaconwatch", 1}}; }));
  EXPECT_NE(Scrape().find("beaconwatch_node_state{pair=\"plant\",node=\"" + gone + "\",state=\"forgotten\"} 1"),
            std::string::npos)
      << Scrape() << watch->Output();
  EXPECT_EQ(firing("NodeForgotten"), goneFires) << Query("ALERTS").dump();

  // Node 0 retired: its alert resolves at once, the others' hold.
  ProcessOptions options;
  options.netns = bed->peer();
  const auto retired = testing_support::RunProcess(
      {"/bin/sh", "-c", runtime + "exec " + BinaryPath("BeaconWatch") + " --retire " + gone}, options);
  EXPECT_EQ(retired.exitStatus, 0) << retired.out << retired.err;
  goneFires.erase(gone);
  EXPECT_TRUE(Eventually([&] { return firing("NodeForgotten") == goneFires; })) << Query("ALERTS").dump();
  // Retired already, or expected: said, with their own exit statuses.
  const struct {
    std::string mac;
    int status;
    std::string says;
  } refusals[] = {{gone, 4, gone + " is in no node table"}, {expected, 5, expected + " is expected by pair plant"}};
  for (const auto& refused : refusals) {
    const auto result = testing_support::RunProcess(
        {"/bin/sh", "-c", runtime + "exec " + BinaryPath("BeaconWatch") + " --retire " + refused.mac}, options);
    EXPECT_EQ(result.exitStatus, refused.status) << result.err;
    EXPECT_NE(result.err.find(refused.says), std::string::npos) << result.err;
  }

  // Node 7, expected and never heard, fires once it has been missing for a minute.
  EXPECT_TRUE(Eventually([&] { return firing("NodeMissing") == std::map<std::string, double>{{expected, 1}}; }))
      << Query("ALERTS").dump() << Scrape();
  prometheus->Stop(SIGTERM);
}

// Clients that send garbage, then a thousand connections at once: the
// connections beyond the limit are closed right away, and every frame sent
// meanwhile is counted, none dropped by the kernel, none missing.
TEST_F(Exporters, GarbageAndAThousandConnectionsDoNotHoldUpTheCapture) {
  WriteConfig(PairConfig("pc0"));
  StartWatch();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);

  constexpr double kRate = 2000, kSeconds = 8;
  uint64_t sent = 0;
  std::thread sender([&] { sent = testing_support::SendPaced(lanA, 50, 0, kRate, kSeconds); });
  std::vector<int> clients;
  std::string trouble;
  {
    testing_support::InNamespace inside(bed->peer());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMetricsPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto connect = [&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        trouble = std::string("connect: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
      }
      return fd;
    };
    // Garbage: binary noise, a request line that is none, a header larger
    // than a connection may hold.
    const std::string garbage[] = {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\0\xff", 13),
                                   "GARBAGE / NONSENSE\r\n\r\n",
                                   "GET /metrics HTTP/1.1\r\nHost: " + std::string(100000, 'x') + "\r\n\r\n"};
    for (const auto& noise : garbage) {
      const int fd = connect();
      ASSERT_GE(fd, 0) << trouble;
      // The endpoint may close before it has read all (then EPIPE here).
      ASSERT_GT(send(fd, noise.data(), noise.size(), MSG_NOSIGNAL), 0);
      char reply[4096];
      pollfd wait{fd, POLLIN, 0};
      ASSERT_EQ(poll(&wait, 1, static_cast<int>(testing_support::kHangLimit.count())), 1);
      const ssize_t n = read(fd, reply, sizeof reply);
      EXPECT_TRUE(n <= 0 || std::string(reply, static_cast<size_t>(n)).rfind("HTTP/1.1 4", 0) == 0)
          << std::string(reply, static_cast<size_t>(std::max<ssize_t>(n, 0)));
      close(fd);
    }
    for (int i = 0; i < 1000; ++i) {
      const int fd = connect();
      if (fd < 0) break;
      clients.push_back(fd);
    }
  }
  ASSERT_EQ(clients.size(), 1000u) << trouble;
  // All but the limit (16 from one address) are closed by the endpoint.
  size_t closed = 0;
  const bool refused = Eventually([&] {
    for (int& fd : clients) {
      if (fd < 0) continue;
      pollfd wait{fd, POLLIN, 0};
      char byte;
      if (poll(&wait, 1, 0) == 1 && read(fd, &byte, 1) <= 0) {
        close(fd);
        fd = -1;
        ++closed;
      }
    }
    return closed >= 1000 - 16;
  });
  EXPECT_TRUE(refused) << closed << " of 1000 connections closed";
  sender.join();
  for (int fd : clients) {
    if (fd >= 0) close(fd);
  }
  // The idle connections time out; a scrape is answered again and counts
  // every frame sent.
  std::string text;
  EXPECT_TRUE(Eventually([&] {
    text = Scrape();
    return testing_support::ExpositionSum(text, "beaconwatch_node_frames_total{") == static_cast<double>(sent);
  })) << sent << " sent\n" << text;
  EXPECT_EQ(testing_support::ExpositionSum(text, "beaconwatch_node_info{"), 50);
  EXPECT_EQ(testing_support::ExpositionSum(text, "beaconwatch_node_sequence_missed_total{"), 0);
  EXPECT_EQ(testing_support::ExpositionValue(text, "beaconwatch_interface_dropped_frames_total{pair=\"plant\",interface=\"pc0\"}"), 0);
  EXPECT_TRUE(watch->Running()) << watch->Output();
}

// SIGHUP re-reads the file: a pair named again keeps its table and takes a
// new interface; a file that is not sound is refused with its reason and
// the running configuration stays.
TEST_F(Exporters, ReloadKeepsTheTableAndRefusesABadFile) {
  WriteConfig(PairConfig("pc0"));
  StartWatch();
  const std::string mac = testing_support::NodeBeaconMac(0);
  SendPrpNodes(lanA, 1, 5);
  ASSERT_TRUE(Eventually([&] { return testing_support::ExpositionValue(Scrape(), Frames(mac, "pc0")) == 5; })) << Scrape();

  // A second interface for the pair: pc0 is LAN A from now on, pc1 LAN B.
  // What pc0 counted while its LAN was not known stays under its name.
  WriteConfig(PairConfig("pc0 pc1"));
  kill(watch->pid(), SIGHUP);
  ASSERT_TRUE(watch->WaitForOutput("reloaded", testing_support::kHangLimit)) << watch->Output();
  SendPrpNodes(lanA, 6, 8);
  SendPrpNodes(lanB, 6, 8);
  std::string text;
  EXPECT_TRUE(Eventually([&] {
    text = Scrape();
    return testing_support::ExpositionValue(text, Frames(mac, "A")) == 3 &&
           testing_support::ExpositionValue(text, Frames(mac, "B")) == 3;
  })) << text;
  EXPECT_EQ(testing_support::ExpositionValue(text, Frames(mac, "pc0")), 5) << text;
  // The numbering goes on across the reload: no restart, nothing repeated.
  EXPECT_EQ(testing_support::ExpositionSum(text, "beaconwatch_node_restarts_total{"), 0) << text;
  EXPECT_EQ(testing_support::ExpositionSum(text, "beaconwatch_node_sequence_repeats_total{"), 0) << text;

  WriteConfig("[pair plant]\ninterfaces = pc0 pc1\n[exporters]\nmetrics = " + std::to_string(kMetricsPort) +
              "\nmetric = 9\n");
  kill(watch->pid(), SIGHUP);
  ASSERT_TRUE(watch->WaitForOutput("reload refused", testing_support::kHangLimit)) << watch->Output();
  EXPECT_NE(watch->Output().find("line 5: unknown key 'metric' in [exporters]"), std::string::npos) << watch->Output();
  SendPrpNodes(lanB, 9, 10);
  EXPECT_TRUE(Eventually([&] { return testing_support::ExpositionValue(Scrape(), Frames(mac, "B")) == 5; })) << Scrape();
  EXPECT_TRUE(watch->Running());
}

// A file that is not sound, or an address it cannot listen on: a clear
// message and a non-zero exit, before anything runs.
TEST_F(Exporters, ABadConfigurationSaysWhyAndEnds) {
  const struct {
    std::string text;
    int status;
    std::string says;
  } cases[] = {
      {"[pair plant]\ninterfaces = pc0 pc0\n", 2, "beaconwatch.conf: line 2: pair 'plant': interface pc0 named twice"},
      {"[exporters]\nmetrics = 192.0.2.1:9662\n", 1, "cannot listen on 192.0.2.1:9662: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.text);
    ProcessOptions options;
    options.netns = bed->peer();
    const auto result =
        testing_support::RunProcess({BinaryPath("BeaconWatch"), "--config", temp / "beaconwatch.conf"}, options);
    EXPECT_EQ(result.exitStatus, c.status) << c.text;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  const auto missing = testing_support::RunProcess({BinaryPath("BeaconWatch"), "--config", temp / "none.conf"});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_NE(missing.err.find("none.conf: No such file or directory"), std::string::npos) << missing.err;
}

}  // namespace
