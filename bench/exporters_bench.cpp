// SPDX-License-Identifier: Apache-2.0
// exporters_bench: BeaconWatch's exporters with 10,000 nodes in the table.
//  - rendering: the whole /metrics exposition beside BeaconWatch's own JSON
//    snapshot of the same table (in this process, median of 5);
//  - a scrape of /metrics over HTTP from the running service (curl, median
//    of 5), plain and gzipped, and its size; the same while 1,000 slow
//    clients hold connections;
//  - live on a veth pair of the test bed: 20,000 frames/s for 60 s from
//    10,000 senders (2 frames/s each, as real nodes send) while /metrics is
//    scraped every 15 s and, with snmpd there, lreNodesTable walked over
//    SNMP one walk after another: every frame counted, none dropped by the
//    kernel;
//  - resident memory with the exporters on, after the scrapes (and the peak).
// Prints one line per figure. Needs root for the test bed.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "beaconwatch/exporters/metrics_exporter.h"
#include "beaconwatch/views/report.h"
#include "tests/support/exposition.h"
#include "tests/support/paced_sender.h"
#include "tests/support/process.h"
#include "tests/support/slow_clients.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using testing_support::BinaryPath;
using testing_support::Process;
using testing_support::ProcessOptions;

constexpr int kPort = 19662;
constexpr uint32_t kNodes = 10000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long StatusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
  }
  return -1;
}

// The table's rendering, in this process: 10,000 nodes, each heard on two LANs.
void RenderFigures() {
  beaconwatch::NodeTable table;
  const uint8_t a = table.AddInterface("eth1");
  const uint8_t b = table.AddInterface("eth2");
  std::vector<beaconwatch::Event> events;
  const beaconwatch::Micros t0 = 1'800'000'000 * beaconwatch::kSecond;
  for (uint32_t node = 0; node < kNodes; ++node) {
    for (uint32_t sequence = 1; sequence <= 3; ++sequence) {
      const auto frame = testing_support::NodeBeacon(node * 2, sequence);  // PRP: the LAN is the interface
      const auto t = t0 + sequence * 2 * beaconwatch::kSecond;
      beaconwatch::Feed(table, frame.data(), frame.size(), frame.size(), a, t, events);
      beaconwatch::Feed(table, frame.data(), frame.size(), frame.size(), b, t, events);
      events.clear();
    }
  }
  const auto views = [&] {
    return std::vector<beaconwatch::PairView>{{"plant", &table, {{"eth1", true, "", 0, 0}, {"eth2", true, "", 0, 0}}}};
  };
  std::vector<double> metrics, json;
  size_t metricsBytes = 0, jsonBytes = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    metricsBytes = beaconwatch::MetricsText(views).size();
    metrics.push_back(Seconds(std::chrono::steady_clock::now() - start));
    start = std::chrono::steady_clock::now();
    jsonBytes = beaconwatch::SnapshotText(table, t0 + 8 * beaconwatch::kSecond, 0).size();
    json.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }
  printf("render: %zu nodes on two LANs: /metrics %.1f ms (%.1f MB), JSON snapshot %.1f ms (%.1f MB), median of 5\n",
         table.size(), Median(metrics) * 1e3, metricsBytes / 1e6, Median(json) * 1e3, jsonBytes / 1e6);
}

struct Scrape {
  double seconds = -1;
  size_t bytes = 0;
};

// One scrape with curl; `gzip`: asked for gzip, the bytes as sent.
Scrape ScrapeOnce(const std::string& netns, bool gzip = false) {
  ProcessOptions options;
  options.netns = netns;
  const auto result = testing_support::RunProcess(
      {"/bin/sh", "-c",
       std::string("exec curl -s -o /dev/null ") + (gzip ? "-H 'Accept-Encoding: gzip' " : "") +
           "-w '%{time_total} %{size_download} %{http_code}' http://127.0.0.1:" + std::to_string(kPort) + "/metrics"},
      options, 60s);
  Scrape scrape;
  int code = 0;
  if (sscanf(result.out.c_str(), "%lf %zu %d", &scrape.seconds, &scrape.bytes, &code) != 3 || code != 200) {
    scrape.seconds = -1;
  }
  return scrape;
}

// snmpd as the master agent at `socket`, run with `options`, its output discarded.
std::unique_ptr<Process> StartSnmpd(const testing_support::TempDir& dir, const std::string& socket,
                                    ProcessOptions options) {
  options.discardOutput = true;
  std::ofstream(dir / "snmpd.conf") << "master agentx\nagentXSocket " << socket
                                    << "\nagentaddress udp:127.0.0.1:161\nrocommunity bench 127.0.0.1\n";
  return std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", dir / "snmpd.conf"}, options);
}

// One walk of the node table over SNMP, so that the subagent holds its rows.
void WalkNodes(const testing_support::TempDir& dir, const ProcessOptions& snmpOptions) {
  ProcessOptions out = snmpOptions;
  out.outputFile = dir / "walk.txt";
  const auto begun = std::chrono::steady_clock::now();
  const auto result = testing_support::RunProcess(
      {"snmpbulkwalk", "-On", "-v2c", "-c", "bench", "-t", "10", "127.0.0.1", ".1.0.62439.2.21.1.1.0.2"}, out, 120s);
  std::ifstream in(dir / "walk.txt");
  size_t values = 0;
  for (std::string line; std::getline(in, line);) ++values;
  printf("snmp: a walk of lreNodesTable with the endpoint on: %.2f s, %zu values\n",
         Seconds(std::chrono::steady_clock::now() - begun), values);
}

// Five scrapes of /metrics one after the other, plain and gzipped.
void ScrapeFigures(const std::string& netns, const char* amid = "") {
  for (bool gzip : {false, true}) {
    std::vector<double> times;
    size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
      const Scrape scrape = ScrapeOnce(netns, gzip);
      times.push_back(scrape.seconds);
      bytes = scrape.bytes;
    }
    printf("scrape: /metrics of 10,000 nodes over HTTP%s%s: %.3f s median of 5 (%.3f .. %.3f), %.3f MB sent "
           "(target < 1 s)\n",
           gzip ? ", gzipped" : "", amid, Median(times), *std::min_element(times.begin(), times.end()),
           *std::max_element(times.begin(), times.end()), bytes / 1e6);
  }
}

// The same while 1,000 slow clients from three loopback addresses hold
// connections and come back when closed.
void SlowClientsFigures(const std::string& netns) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  testing_support::SlowClients slow(netns, kPort);
  while (slow.connected() < 1000) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(3s);
  ScrapeFigures(netns, ", 1,000 slow clients at it");
  printf("scrape: the slow clients made %zu connections, %zu closed by the endpoint\n", slow.connected(),
         slow.closed());
}

// 16 scrapes at once (the most one client address may have), plain and
// gzipped, and the memory of BeaconWatch (`pid`) after them.
void ManyScrapesFigures(const std::string& netns, pid_t pid) {
  for (bool gzip : {false, true}) {
    ProcessOptions many;
    many.netns = netns;
    const auto start = std::chrono::steady_clock::now();
    testing_support::RunProcess(
        {"/bin/sh", "-c",
         std::string("for i in $(seq 16); do curl -s -o /dev/null ") + (gzip ? "-H 'Accept-Encoding: gzip' " : "") +
             "http://127.0.0.1:" + std::to_string(kPort) + "/metrics & done; wait"},
        many, 120s);
    printf("scrape: 16 at once%s: %.3f s for all; resident %.1f MiB after, peak %.1f MiB\n", gzip ? ", gzipped" : "",
           Seconds(std::chrono::steady_clock::now() - start), StatusKiB(pid, "VmRSS:") / 1024.0,
           StatusKiB(pid, "VmHWM:") / 1024.0);
  }
}

// 20,000 frames/s for 60 s, numbered on from 4, while /metrics is scraped
// every 15 s and, with `walk`, the node table walked over SNMP one walk
// after another: the frames sent.
uint64_t LoadFigures(int fd, const std::string& netns, const std::function<void()>& walk) {
  std::atomic<bool> sending{true};
  std::vector<double> during;
  std::thread scraper([&] {
    while (sending) {
      const auto next = std::chrono::steady_clock::now() + 15s;
      during.push_back(ScrapeOnce(netns).seconds);
      while (sending && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(50ms);
    }
  });
  std::thread walker([&] {
    while (walk && sending) walk();
  });
  const auto start = std::chrono::steady_clock::now();
  const uint64_t live = testing_support::SendPaced(fd, kNodes, 0, 20000, 60, 4);
  const double took = Seconds(std::chrono::steady_clock::now() - start);
  sending = false;
  scraper.join();
  walker.join();
  printf("live: %llu frames in %.1f s (%.0f frames/s) from 10,000 senders, scraped %zu times (%.3f .. %.3f s each)\n",
         static_cast<unsigned long long>(live), took, static_cast<double>(live) / took, during.size(),
         *std::min_element(during.begin(), during.end()), *std::max_element(during.begin(), during.end()));
  return live;
}

// What /metrics counted of the `sent` frames, once they have all come.
void CountedFigures(const std::string& netns, uint64_t sent) {
  std::this_thread::sleep_for(1500ms);
  ProcessOptions curl;
  curl.netns = netns;
  const std::string text =
      testing_support::RunProcess({"/bin/sh", "-c", "exec curl -s http://127.0.0.1:" + std::to_string(kPort) + "/metrics"},
                                  curl, 60s)
          .out;
  const double counted = testing_support::ExpositionSum(text, "beaconwatch_node_frames_total{");
  const double missed = testing_support::ExpositionSum(text, "beaconwatch_node_sequence_missed_total{");
  const double dropped = testing_support::ExpositionSum(text, "beaconwatch_interface_dropped_frames_total{");
  printf("live: counted %.0f of %llu, numbers missed %.0f, dropped by the kernel %.0f%s\n", counted,
         static_cast<unsigned long long>(sent), missed, dropped,
         counted == static_cast<double>(sent) && missed == 0 && dropped == 0 ? "  (none lost: target met)" : "  (LOST)");
}

void LiveFigures() {
  testing_support::TempDir dir;
  testing_support::TestBed bed;
  bed.AddCard("c0");
  const int fd = testing_support::RawSocketOn(bed.host(), "c0");
  // Both exporters on: Debian's snmpd as the master agent beside the
  // endpoint, where it is installed.
  const bool snmp = access("/usr/sbin/snmpd", X_OK) == 0;
  const std::string socket = dir / "agentx";
  std::ofstream(dir / "beaconwatch.conf") << "[pair plant]\ninterfaces = pc0\n[exporters]\nmetrics = " << kPort
                                          << "\n" << (snmp ? "agentx = " + socket + "\n" : std::string());
  ProcessOptions options;
  options.netns = bed.peer();
  ProcessOptions snmpOptions = options;
  snmpOptions.env = {{"MIBS", ""}, {"MIBDIRS", ""}, {"SNMP_PERSISTENT_DIR", dir / "state"}, {"HOME", dir.path()}};
  std::unique_ptr<Process> snmpd;
  if (snmp) {
    snmpd = StartSnmpd(dir, socket, snmpOptions);
  } else {
    printf("memory: snmpd is not installed; the SNMP subagent is off\n");
  }
  Process watch({"/bin/sh", "-c",
                 "exec " + BinaryPath("BeaconWatch") + " --max-nodes 10000 --config " + (dir / "beaconwatch.conf") +
                     " >" + (dir / "watch.log") + " 2>&1"},
                options);
  for (int i = 0; i < 600 && ScrapeOnce(bed.peer()).seconds < 0; ++i) std::this_thread::sleep_for(100ms);
  const long idle = StatusKiB(watch.pid(), "VmRSS:");

  // 10,000 nodes, three frames each.
  uint64_t sent = testing_support::SendPaced(fd, kNodes, 0, 20000, 1.5);
  std::this_thread::sleep_for(1s);
  if (snmp) WalkNodes(dir, snmpOptions);
  const long filled = StatusKiB(watch.pid(), "VmRSS:");
  ScrapeFigures(bed.peer());
  SlowClientsFigures(bed.peer());
  ManyScrapesFigures(bed.peer(), watch.pid());
  std::function<void()> walk;
  if (snmp) walk = [&] { WalkNodes(dir, snmpOptions); };
  sent += LoadFigures(fd, bed.peer(), walk);
  CountedFigures(bed.peer(), sent);
  if (snmp) WalkNodes(dir, snmpOptions);
  const long after = StatusKiB(watch.pid(), "VmRSS:");
  const long peak = StatusKiB(watch.pid(), "VmHWM:");
  printf("memory: resident %.1f MiB listening, %.1f MiB with 10,000 nodes, %.1f MiB after the scrapes, peak %.1f MiB "
         "(target < 32 MiB), %s\n",
         idle / 1024.0, filled / 1024.0, after / 1024.0, peak / 1024.0,
         snmp ? "both exporters on" : "the metrics endpoint alone");
  watch.Stop(SIGTERM);
  if (snmpd) snmpd->Stop(SIGTERM);
  close(fd);
}

}  // namespace

int main() {
  RenderFigures();
  if (auto why = testing_support::TestBed::Unavailable()) {
    printf("live figures skipped: %s\n", why->c_str());
    return 0;
  }
  LiveFigures();
  return 0;
}
