// SPDX-License-Identifier: Apache-2.0
// pass_bench [CARDS]: BeaconCast with 64 cards (each with a gateway that
// answers ARP) on the test bed, measured from capture timestamps on the far
// end of every card:
//  - start-up: process start to the first frame, for 1, 16 and 64 cards;
//  - a pass: first card's frame to last card's frame;
//  - the period of one card over those passes;
//  - resident memory after start-up and after many passes of the cycle
//    without its pause.
// A pass costs 64 steps, and a step costs 0.4 ms on one kernel and 33 ms on
// another (a packet socket's set-up and close wait for RCU grace periods),
// so the runs are bounded by passes and by time, whichever comes first, and
// each figure says how many passes it saw.
// Prints one line per figure: name, median, min, max, unit.
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/frame_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CapturedFrame;
using testing_support::FrameCapture;
using testing_support::Process;
using testing_support::ProcessOptions;

double Now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Report(const char* name, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  if (values.empty()) {
    printf("%-28s no data\n", name);
    return;
  }
  printf("%-28s median %9.3f  min %9.3f  max %9.3f  %s  (n=%zu)\n", name, values[values.size() / 2], values.front(),
         values.back(), unit, values.size());
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Frames from every card until each has sent `perCard`, or `limit` has passed.
std::vector<std::vector<double>> Collect(std::vector<std::unique_ptr<FrameCapture>>& peers, size_t perCard,
                                         std::chrono::seconds limit) {
  std::vector<std::vector<double>> times(peers.size());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t done = 0;
  while (done < peers.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (auto& peer : peers) fds.push_back({peer->fd(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < peers.size(); ++i) {
      CapturedFrame frame;
      if (!(fds[i].revents & POLLIN) || !peers[i]->Next(frame, 0)) continue;
      if (times[i].size() < perCard) {
        times[i].push_back(frame.time);
        if (times[i].size() == perCard) ++done;
      }
    }
  }
  return times;
}

// The passes that every card has finished.
size_t CompletePasses(const std::vector<std::vector<double>>& times) {
  if (times.empty()) return 0;
  size_t passes = times[0].size();
  for (const auto& card : times) passes = std::min(passes, card.size());
  return passes;
}

// Start-up, for a growing number of cards over the same interfaces: five
// rounds of 1, 16 and `cards` cards.
void StartUpFigures(testing_support::TestBed& bed, const ProcessOptions& options, int cards) {
  std::vector<double> startUps[3];
  const int counts[3] = {1, 16, cards};
  for (int round = 0; round < 5; ++round) {
    for (int k = 0; k < 3; ++k) {
      std::vector<std::unique_ptr<FrameCapture>> first;
      first.push_back(std::make_unique<FrameCapture>(bed.peer(), testing_support::TestBed::PeerOf("c0")));
      const double start = Now();
      Process sender({testing_support::BinaryPath("BeaconCast"), std::to_string(counts[k])}, options);
      const auto frames = first[0]->Collect(1, 10s);
      const auto result = sender.Stop(SIGKILL);
      if (frames.empty()) {
        fprintf(stderr, "pass_bench: no frame from %d card(s); the sender wrote:\n%s%s\n", counts[k],
                result.out.substr(result.out.size() > 600 ? result.out.size() - 600 : 0).c_str(), result.err.c_str());
      }
      if (!frames.empty()) startUps[k].push_back((frames[0].time - start) * 1000);
    }
  }
  for (int k = 0; k < 3; ++k) {
    const std::string name = "start-up, " + std::to_string(counts[k]) + " card(s)";
    Report(name.c_str(), startUps[k], "ms");
  }
}

// Passes of the real sender after its first one (the start-up's): 20, or
// as many as 90 s hold. The sender's resident memory after start-up.
long PassFigures(std::vector<std::unique_ptr<FrameCapture>>& peers, const ProcessOptions& options, int cards) {
  constexpr size_t kPasses = 20;
  const double from = Now();
  Process sender({testing_support::BinaryPath("BeaconCast"), std::to_string(cards)}, options);
  const auto times = Collect(peers, kPasses + 1, 90s);
  const double passSeconds = Now() - from;
  const long rssStarted = ResidentKiB(sender.pid());
  sender.Stop(SIGTERM);
  std::vector<double> passes, periods;
  for (size_t pass = 1; pass < CompletePasses(times); ++pass) {
    double first = 1e30, last = 0;
    for (const auto& card : times) {
      first = std::min(first, card[pass]);
      last = std::max(last, card[pass]);
    }
    passes.push_back((last - first) * 1000);
    periods.push_back((times[0][pass] - times[0][pass - 1]) * 1000);
  }
  Report(("pass, " + std::to_string(cards) + " cards").c_str(), passes, "ms");
  Report("period of card 0", periods, "ms");
  printf("%-28s %zu of %zu passes in %.0f s (bounded at %zu passes or 90 s)\n", "passes seen", passes.size(),
         kPasses, passSeconds, kPasses);
  return rssStarted;
}

// Memory: after start-up (`rssStarted`, BeaconCast's), and after the cycle
// without its pause has run 1,000 passes, or as many as 150 s hold.
void MemoryFigures(std::vector<std::unique_ptr<FrameCapture>>& peers, const ProcessOptions& options, int cards,
                   long rssStarted) {
  constexpr size_t kMemoryPasses = 1000;
  Process fast({testing_support::BinaryPath("beaconcast_nopause"), std::to_string(cards)}, options);
  Collect(peers, 2, 30s);  // waits for the first passes
  const long rssEarly = ResidentKiB(fast.pid());
  const double from = Now();
  const size_t done = CompletePasses(Collect(peers, kMemoryPasses, 150s));
  const double memorySeconds = Now() - from;
  const long rssLater = ResidentKiB(fast.pid());
  fast.Stop(SIGTERM);
  printf("%-28s %ld KiB after start-up (BeaconCast), %ld KiB after its first passes, %ld KiB after %zu more passes\n",
         "resident memory", rssStarted, rssEarly, rssLater, done);
  printf("%-28s %zu of %zu passes in %.0f s (bounded at %zu passes or 150 s)\n", "passes without the pause", done,
         kMemoryPasses, memorySeconds, kMemoryPasses);
}

}  // namespace

int main(int argc, char** argv) {
  const int cards = argc > 1 ? atoi(argv[1]) : 64;
  if (auto why = testing_support::TestBed::Unavailable()) {
    fprintf(stderr, "pass_bench: %s\n", why->c_str());
    return 1;
  }
  testing_support::TestBed bed;
  testing_support::TempDir dir;
  std::string config = "[GUID]\n";
  std::vector<std::unique_ptr<FrameCapture>> peers;
  for (int i = 0; i < cards; ++i) {
    const std::string card = "c" + std::to_string(i);
    bed.AddCard(card, true);
    config += "PrpCard" + std::to_string(i) + "=" + card + "\n";
    peers.push_back(std::make_unique<FrameCapture>(bed.peer(), testing_support::TestBed::PeerOf(card)));
  }
  std::ofstream(dir / "TandixConfiguration.ini") << config;
  ProcessOptions options;
  options.netns = bed.host();
  options.workingDirectory = dir.path();
  options.discardOutput = true;  // 64 cards trace far more than a pipe holds

  StartUpFigures(bed, options, cards);
  for (auto& peer : peers) peer->Collect(1000, 100ms);  // drop the start-up rounds' frames
  const long rssStarted = PassFigures(peers, options, cards);
  MemoryFigures(peers, options, cards, rssStarted);
  return 0;
}
