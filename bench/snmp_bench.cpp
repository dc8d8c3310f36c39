// SPDX-License-Identifier: Apache-2.0
// snmp_bench [NODES]: BeaconWatch's node table of NODES nodes (10,000) over
// SNMP, beside its own JSON snapshot of the same table:
//  - the JSON snapshot of the table, and the SNMP view's rebuild of its rows;
//  - a full snmpwalk (GETNEXT) and snmpbulkwalk (GETBULK) of lreNodesTable
//    through Debian's snmpd as the master agent (run here, in a namespace
//    of the test bed, with a configuration of its own), the subagent in
//    this process, driven by a poll loop as BeaconWatch's;
//  - snmpd's own objects walked the same way, no subagent in the way;
//  - the longest the loop spent in the subagent at one time: how long a
//    capture waits at most while a walk goes on.
// Needs root (the test bed) and snmpd; prints one line per figure.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "beaconwatch/exporters/snmp_agent.h"
#include "beaconwatch/views/report.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using beaconwatch::kSecond;
using beaconwatch::Micros;
using testing_support::Process;
using testing_support::ProcessOptions;

constexpr Micros kStart = 1'800'000'000 * kSecond;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of this process (the subagent's side), user and system.
double ProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// NODES nodes of every kind, each heard on LAN A and B twice, 2 s apart.
void Fill(beaconwatch::NodeTable& table, uint32_t nodes) {
  std::vector<beaconwatch::Event> events;
  const uint8_t input = table.AddInterface("eth1");
  table.AddInterface("eth2");
  const uint8_t tlvs[] = {20, 21, 23, 20};
  for (int round = 0; round < 2; ++round) {
    for (uint32_t n = 0; n < nodes; ++n) {
      beaconwatch::DecodedFrame f;
      f.source = f.macA = {0x02, 0xBE, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      f.supVersion = 1;
      f.hasSequence = true;
      f.supSequence = static_cast<uint16_t>(round + 1);
      f.nodeTlv = tlvs[n % 4];
      if (n % 5 == 0) {
        f.hasRedBox = true;
        f.redBox = f.macA;
      }
      f.hasTrailer = true;
      for (uint8_t lan : {0xA, 0xB}) {
        f.trailerLan = lan;
        table.Heard(f, input, kStart + round * 2 * kSecond + n, events);
      }
    }
  }
}

// Runs the subagent's share of a poll loop until `done` holds.
template <class Done>
void Serve(beaconwatch::SnmpAgent& agent, Done done) {
  while (!done()) {
    std::vector<pollfd> fds = agent.Descriptors();
    const int timeout = agent.TimeoutMs();
    poll(fds.data(), fds.size(), timeout < 0 || timeout > 100 ? 100 : timeout);
    agent.Process(fds);
  }
}

size_t Lines(const std::string& path) {
  std::ifstream in(path);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// The table's JSON snapshot and the SNMP view's rebuild of its rows, in
// this process.
void InProcessFigures(const beaconwatch::NodeTable& table, Micros now) {
  auto start = std::chrono::steady_clock::now();
  size_t bytes = 0;
  beaconwatch::WriteSnapshot(table, now, 0, [&](const std::string& piece) { bytes += piece.size(); });
  printf("JSON snapshot of the table: %.1f ms, %zu bytes\n", Seconds(std::chrono::steady_clock::now() - start) * 1e3,
         bytes);
  beaconwatch::SnmpView view;
  start = std::chrono::steady_clock::now();
  view.Refresh({{"lan1", &table}});
  const double first = Seconds(std::chrono::steady_clock::now() - start);
  start = std::chrono::steady_clock::now();
  view.Refresh({{"lan1", &table}});
  printf("SNMP rows rebuilt from the table: %.1f ms (first), %.1f ms (again), %zu rows\n", first * 1e3,
         Seconds(std::chrono::steady_clock::now() - start) * 1e3, view.nodes().size());
}

// The subagent serving `table` of `nodes` nodes through snmpd at `socket`
// (its tools run with `inBed`), its clock stopped at `now`; nullptr, said
// why, when it does not come to serve.
std::unique_ptr<beaconwatch::SnmpAgent> ServingAgent(const std::string& socket, Micros now,
                                                     const beaconwatch::NodeTable& table, uint32_t nodes,
                                                     const ProcessOptions& inBed) {
  beaconwatch::SnmpSettings snmp;
  snmp.socket = socket;
  snmp.pingSeconds = 1;
  snmp.now = [now] { return now; };
  std::string error;
  auto agent = beaconwatch::SnmpAgent::Open(snmp, error);
  if (!agent) {
    printf("cannot open the subagent: %s\n", error.c_str());
    return nullptr;
  }
  agent->Update({{"lan1", &table}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Serve(*agent, [&] { return agent->Connected() || std::chrono::steady_clock::now() > deadline; });
  // Connected, and its tables registered with snmpd: a get finds the count.
  bool served = false;
  while (agent->Connected() && !served && std::chrono::steady_clock::now() < deadline) {
    Process get({"snmpget", "-On", "-v2c", "-c", "bench", "127.0.0.1", ".1.0.62439.2.21.1.1.0.1.1.14.1"}, inBed);
    Serve(*agent, [&] { return !get.Running(); });
    served = get.Wait(std::chrono::seconds(10)).out.find("INTEGER: " + std::to_string(nodes)) != std::string::npos;
  }
  if (!served) {
    printf("the subagent did not come to serve through snmpd\n");
    return nullptr;
  }
  return agent;
}

// A full walk of lreNodesTable with `tool`, the subagent serving it.
void WalkFigure(beaconwatch::SnmpAgent& agent, const char* tool, const ProcessOptions& inBed,
                const testing_support::TempDir& dir) {
  ProcessOptions out = inBed;
  out.outputFile = dir / "walk.txt";
  const auto start = std::chrono::steady_clock::now();
  const double processor = ProcessorSeconds();
  Process walk({tool, "-On", "-v2c", "-c", "bench", "-t", "10", "127.0.0.1", ".1.0.62439.2.21.1.1.0.2"}, out);
  Serve(agent, [&] { return !walk.Running(); });
  const double took = Seconds(std::chrono::steady_clock::now() - start);
  const double ours = ProcessorSeconds() - processor;
  const auto result = walk.Wait(std::chrono::seconds(10));
  const size_t values = Lines(dir / "walk.txt");
  printf("%s of lreNodesTable: %.2f s, %zu values (%zu rows x 4 columns)%s, exit %d; the subagent's processor "
         "time %.2f s\n",
         tool, took, values, values / 4, took < 10 ? "  (target < 10 s: met)" : "  (target < 10 s: NOT met)",
         result.exitStatus, ours);
}

// The same walk of snmpd's own objects, no subagent in the way: what a
// round trip between snmpwalk and snmpd costs on this machine now.
void OwnObjectsFigure(beaconwatch::SnmpAgent& agent, const ProcessOptions& inBed,
                      const testing_support::TempDir& dir) {
  ProcessOptions out = inBed;
  out.outputFile = dir / "own.txt";
  const auto start = std::chrono::steady_clock::now();
  Process walk({"snmpwalk", "-On", "-v2c", "-c", "bench", "-t", "10", "127.0.0.1", ".1.3.6.1"}, out);
  Serve(agent, [&] { return !walk.Running(); });
  const double took = Seconds(std::chrono::steady_clock::now() - start);
  const size_t values = Lines(dir / "own.txt");
  printf("snmpwalk of snmpd's own objects, for comparison: %.2f s, %zu values, %.0f us a value\n", took, values,
         values > 0 ? took * 1e6 / static_cast<double>(values) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t nodes = argc > 1 ? static_cast<uint32_t>(std::stoul(argv[1])) : 10000;
  beaconwatch::TableSettings settings;
  settings.maxNodes = nodes;
  settings.forgetAfter = 24 * 3600 * kSecond;  // none is forgotten while the bench runs
  beaconwatch::NodeTable table(settings);
  Fill(table, nodes);
  const Micros now = kStart + 5 * kSecond;
  printf("table: %zu nodes\n", table.size());
  InProcessFigures(table, now);

  if (auto why = testing_support::TestBed::Unavailable()) {
    printf("walks skipped: %s\n", why->c_str());
    return 0;
  }
  if (access("/usr/sbin/snmpd", X_OK) != 0) {
    printf("walks skipped: snmpd is not installed\n");
    return 0;
  }
  testing_support::TempDir dir;
  testing_support::TestBed bed;
  const std::string socket = dir / "agentx";
  std::ofstream(dir / "snmpd.conf") << "master agentx\nagentXSocket " << socket
                                    << "\nagentaddress udp:127.0.0.1:161\nrocommunity bench 127.0.0.1\n";
  ProcessOptions inBed;
  inBed.netns = bed.host();
  inBed.env = {{"MIBS", ""}, {"MIBDIRS", ""}, {"SNMP_PERSISTENT_DIR", dir / "state"}, {"HOME", dir.path()}};
  ProcessOptions quiet = inBed;
  quiet.discardOutput = true;
  Process snmpd({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", dir / "snmpd.conf"}, quiet);

  auto agent = ServingAgent(socket, now, table, nodes, inBed);
  if (!agent) return 1;
  for (const char* tool : {"snmpwalk", "snmpbulkwalk"}) WalkFigure(*agent, tool, inBed, dir);
  OwnObjectsFigure(*agent, inBed, dir);
  printf("longest single turn of the subagent in the loop (one request, or a rebuild of the rows): %.2f ms\n",
         static_cast<double>(agent->LongestProcess()) / 1e3);
  agent.reset();
  snmpd.Stop(SIGTERM);
  return 0;
}
