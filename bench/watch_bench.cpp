// SPDX-License-Identifier: Apache-2.0
// watch_bench [FRAMES [FILE [NODES]]]: BeaconWatch's figures (FRAMES 0: the
// live ones only; with FILE, only writes the capture file there, of NODES
// nodes, 1,000 unless given).
//  - reading a capture file of FRAMES frames (default 1,000,000; 1,000 nodes
//    of every layout, every 2 s), side by side with "tshark -r -T fields" on the same
//    file in the same run;
//  - live on a veth pair of the test bed: 20,000 frames/s for 10 s from 100
//    senders, every frame counted and every number in order, none dropped;
//  - resident memory with 10,000 nodes, and with 40,000 senders against a
//    table bounded at 10,000.
// Prints one line per figure. Needs root for the test bed.
#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sender/supervision_frame.h"
#include "tests/support/paced_sender.h"
#include "tests/support/process.h"
#include "tests/support/supervision_frames.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using testing_support::BinaryPath;
using testing_support::Process;
using testing_support::ProcessOptions;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

long StatusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
  }
  return -1;
}

std::vector<uint8_t> Beacon(uint32_t node, uint32_t sequence) { return testing_support::NodeBeacon(node, sequence); }

struct Cost {
  double wall = 0;
  double cpu = 0;  // user and system time of the command
};

// What a command costs, its output thrown away. The processor time counts
// too: on a shared machine the wall time also holds the others' work.
Cost Timed(const std::vector<std::string>& argv, int& status) {
  ProcessOptions options;
  options.discardOutput = true;
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const auto start = std::chrono::steady_clock::now();
  status = testing_support::RunProcess(argv, options, 30min).exitStatus;
  const double wall = Seconds(std::chrono::steady_clock::now() - start);
  getrusage(RUSAGE_CHILDREN, &after);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {wall, secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime)};
}

Cost Median(std::vector<Cost> runs) {
  std::vector<double> wall, cpu;
  for (const Cost& c : runs) {
    wall.push_back(c.wall);
    cpu.push_back(c.cpu);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void ReadFigures(size_t count, const std::string& keep, uint32_t nodes = 1000) {
  testing_support::TempDir dir;
  const std::string file = keep.empty() ? dir / "million.pcap" : keep;
  // 1,000 nodes (or NODES) in turn, each every 2 s: BeaconCast frames (PRP
  // and HSR), kernel PRP frames on LAN A and B, HSR-tagged and VLAN-tagged
  // frames, in the proportions of 500, 300, 100 and 100 in 1,000.
  std::vector<testing_support::TimedFrame> frames;
  frames.reserve(count);
  const double start = 1'800'000'000.0;
  for (size_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint32_t>(i % nodes);
    const auto pass = static_cast<uint32_t>(i / nodes);
    const double t = start + 2.0 * pass + 1.0 * index / nodes;
    // Its layout by its place among 1,000; its address its own.
    const uint32_t node = static_cast<uint32_t>(uint64_t{index} * 1000 / nodes);
    if (node < 500) {
      frames.push_back({t, Beacon(index, pass + 1)});
    } else if (node < 800) {
      const testing_support::Mac mac = testing_support::NodeBeaconSource(index);
      frames.push_back({t, testing_support::KernelPrpFrame(mac, static_cast<uint16_t>(pass), node % 2 ? 0xB : 0xA,
                                                            static_cast<uint16_t>(pass))});
    } else {
      testing_support::FrameShape shape;
      shape.source = testing_support::NodeBeaconSource(index);
      shape.sequence = static_cast<uint16_t>(pass);
      shape.tlvs = {testing_support::MacTlv(node < 900 ? 23 : 20, shape.source), testing_support::EndTlv()};
      if (node < 900) shape.hsrPath = node % 2;
      else shape.vlans = {static_cast<uint16_t>(node)};
      frames.push_back({t, testing_support::BuildFrame(shape)});
    }
  }
  testing_support::WritePcap(file, frames);
  if (!keep.empty()) return;
  frames.clear();
  frames.shrink_to_fit();

  std::vector<Cost> ours, theirs;
  int status = 0;
  for (int run = 0; run < 3; ++run) {
    ours.push_back(Timed({BinaryPath("BeaconWatch"), "--read", file}, status));
    if (status != 0) printf("BeaconWatch failed: %d\n", status);
  }
  const Cost json = Timed({BinaryPath("BeaconWatch"), "--read", file, "--json"}, status);
  // The same file gzip-compressed: the cost of decompressing on the way.
  testing_support::WriteBytes(file + ".gz", testing_support::Gzip(testing_support::ReadBytes(file)));
  const Cost gzip = Timed({BinaryPath("BeaconWatch"), "--read", file + ".gz"}, status);
  bool haveTshark = true;
  for (int run = 0; run < 3 && haveTshark; ++run) {
    theirs.push_back(Timed({"/usr/bin/env", "HOME=" + dir.path(), "tshark", "-r", file, "-T", "fields", "-e",
                            "hsr_prp_supervision.supervision_seqno"},
                           status));
    haveTshark = status == 0;
  }
  const Cost prp =
      Timed({"/usr/bin/env", "HOME=" + dir.path(), "tshark", "-r", file, "-o", "prp.enable:TRUE"}, status);
  const Cost mine = Median(ours);
  printf("read %zu frames, median of 3 (wall / processor time):\n", count);
  printf("  BeaconWatch --read              %7.3f s / %7.3f s  (%.0f frames/s of processor time)\n", mine.wall,
         mine.cpu, static_cast<double>(count) / mine.cpu);
  printf("  BeaconWatch --read --json       %7.3f s / %7.3f s  (once)\n", json.wall, json.cpu);
  printf("  BeaconWatch --read FILE.gz      %7.3f s / %7.3f s  (once)\n", gzip.wall, gzip.cpu);
  if (!haveTshark) {
    printf("  tshark: not installed, no comparison\n");
    return;
  }
  const Cost other = Median(theirs);
  printf("  tshark -r -T fields -e hsr_prp_supervision.supervision_seqno\n"
         "                                  %7.3f s / %7.3f s  BeaconWatch %.1fx / %.1fx faster (target >= 10x)\n",
         other.wall, other.cpu, other.wall / mine.wall, other.cpu / mine.cpu);
  printf("  tshark -r -o prp.enable:TRUE    %7.3f s / %7.3f s  (once)\n", prp.wall, prp.cpu);
}

using testing_support::SendPaced;

int RawSocket(const std::string& netns, const std::string& card) { return testing_support::RawSocketOn(netns, card); }

nlohmann::json LastSnapshot(const std::string& path) {
  nlohmann::json last;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"event\":\"snapshot\"") != std::string::npos) last = nlohmann::json::parse(line);
  }
  return last;
}

// BeaconWatch on the card's far end, its JSON into a file (a pipe nobody
// reads while frames are sent would hold it up); returns once it listens.
std::unique_ptr<Process> StartWatch(testing_support::TestBed& bed, const std::string& out,
                                    const std::string& extra) {
  ProcessOptions options;
  options.netns = bed.peer();
  auto watch = std::make_unique<Process>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "exec " + BinaryPath("BeaconWatch") + " --json --snapshot 1 " + extra + " pc0 >" + out},
      options);
  for (int i = 0; i < 600 && LastSnapshot(out).is_null(); ++i) std::this_thread::sleep_for(100ms);
  if (LastSnapshot(out).is_null()) throw std::runtime_error("BeaconWatch did not start");
  return watch;
}

void LiveFigures() {
  testing_support::TempDir dir;
  testing_support::TestBed bed;
  bed.AddCard("c0");
  const int fd = RawSocket(bed.host(), "c0");

  {
    auto watch = StartWatch(bed, dir / "rate.json", "");
    const auto start = std::chrono::steady_clock::now();
    const uint64_t sent = SendPaced(fd, 100, 0, 20000, 10);
    const double took = Seconds(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(1500ms);  // the last snapshot after the last frame
    watch->Stop(SIGTERM);
    const auto snapshot = LastSnapshot(dir / "rate.json");
    uint64_t frames = 0, missing = 0;
    for (const auto& node : snapshot["nodes"]) {
      frames += node["frames"].get<uint64_t>();
      missing += node["missing"].get<uint64_t>();
    }
    printf("live: sent %llu frames in %.2f s (%.0f frames/s) from 100 senders\n",
           static_cast<unsigned long long>(sent), took, static_cast<double>(sent) / took);
    printf("live: BeaconWatch counted %llu, numbers missing %llu, dropped by the kernel %llu%s\n",
           static_cast<unsigned long long>(frames), static_cast<unsigned long long>(missing),
           static_cast<unsigned long long>(snapshot["dropped"].get<uint64_t>()),
           frames == sent && missing == 0 && snapshot["dropped"] == 0 ? "  (none lost: target met)" : "  (LOST)");
  }

  {
    auto watch = StartWatch(bed, dir / "memory.json", "--max-nodes 10000");
    const long idle = StatusKiB(watch->pid(), "VmRSS:");
    SendPaced(fd, 10000, 0, 20000, 1.5);  // 10,000 nodes, three frames each
    std::this_thread::sleep_for(2s);
    const long ten = StatusKiB(watch->pid(), "VmRSS:");
    SendPaced(fd, 30000, 10000, 20000, 3);  // 30,000 more, twice each
    std::this_thread::sleep_for(2s);
    const long forty = StatusKiB(watch->pid(), "VmRSS:");
    const long peak = StatusKiB(watch->pid(), "VmHWM:");
    watch->Stop(SIGTERM);
    const auto snapshot = LastSnapshot(dir / "memory.json");
    printf("memory: resident %.1f MiB listening, %.1f MiB with 10,000 nodes (target < 16 MiB)\n", idle / 1024.0,
           ten / 1024.0);
    printf("memory: after 40,000 senders: %.1f MiB, peak %.1f MiB; table holds %zu nodes, %llu dropped from it\n",
           forty / 1024.0, peak / 1024.0, snapshot["nodes"].size(),
           static_cast<unsigned long long>(snapshot["evicted"].get<uint64_t>()));
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t frames = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  if (argc > 2) {
    ReadFigures(frames, argv[2], argc > 3 ? static_cast<uint32_t>(std::stoul(argv[3])) : 1000);
    return 0;
  }
  if (auto why = testing_support::TestBed::Unavailable()) {
    printf("live figures skipped: %s\n", why->c_str());
    if (frames > 0) ReadFigures(frames, "");
    return 0;
  }
  if (frames > 0) ReadFigures(frames, "");
  LiveFigures();
  return 0;
}
