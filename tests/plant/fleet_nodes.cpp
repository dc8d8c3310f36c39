// SPDX-License-Identifier: Apache-2.0
// The nodes of the fleet's LAN pairs: every node a PRP node that sends its
// supervision frame on both LANs of its pair once per period, numbered as a
// real node numbers them, the frames of all pairs spread evenly over the
// period. One process for the whole fleet; each pair's two interfaces are
// in a network namespace of the test bed.
//
//   fleet_nodes PERIOD NETNS:LAN_A:LAN_B:FIRST_NODE:COUNT ...
//
// A LAN cut under it (its interface set down) is no error: the frames of
// that LAN are simply not carried until it comes back, as on a dead switch.
// Runs until it is killed.
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "sender/supervision_frame.h"
#include "tests/support/paced_sender.h"
#include "tests/support/testbed.h"

namespace {

struct Pair {
  int lanA = -1;
  int lanB = -1;
  uint32_t firstNode = 0;
  uint32_t count = 0;
};

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(by, from)) != std::string::npos; from = at + 1) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

Pair OpenPair(const std::string& text) {
  const auto parts = Split(text, ':');
  if (parts.size() != 5) throw std::runtime_error("a pair is NETNS:LAN_A:LAN_B:FIRST_NODE:COUNT, not " + text);
  Pair pair;
  pair.lanA = testing_support::RawSocketOn(parts[0], parts[1]);
  pair.lanB = testing_support::RawSocketOn(parts[0], parts[2]);
  pair.firstNode = static_cast<uint32_t>(std::stoul(parts[3]));
  pair.count = static_cast<uint32_t>(std::stoul(parts[4]));
  return pair;
}

// One frame on one LAN. A LAN that is down (or a queue full for a moment)
// loses the frame, as a wire would; anything else is a fault of the bed.
void Put(int fd, const std::vector<uint8_t>& frame) {
  if (send(fd, frame.data(), frame.size(), 0) >= 0) return;
  if (errno == ENETDOWN || errno == ENXIO || errno == ENOBUFS || errno == EAGAIN) return;
  std::perror("fleet_nodes: send");
  std::exit(1);
}

void Advance(timespec& at, long nanoseconds) {
  at.tv_nsec += nanoseconds;
  while (at.tv_nsec >= 1'000'000'000) {
    at.tv_nsec -= 1'000'000'000;
    ++at.tv_sec;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fleet_nodes PERIOD NETNS:LAN_A:LAN_B:FIRST_NODE:COUNT ...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const double period = std::atof(argv[1]);
  std::vector<Pair> pairs;
  try {
    for (int i = 2; i < argc; ++i) pairs.push_back(OpenPair(argv[i]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet_nodes: %s\n", e.what());
    return 1;
  }
  // Every (pair, node) once per period, in slices of 10 ms.
  struct Slot {
    const Pair* pair;
    uint32_t node;
  };
  std::vector<Slot> slots;
  for (const auto& pair : pairs) {
    for (uint32_t n = 0; n < pair.count; ++n) slots.push_back({&pair, pair.firstNode + n});
  }
  const auto slices = std::max<long>(1, static_cast<long>(period * 100));
  const size_t perSlice = (slots.size() + static_cast<size_t>(slices) - 1) / static_cast<size_t>(slices);
  std::printf("fleet_nodes: %zu nodes on %zu pairs, every %.3g s\n", slots.size(), pairs.size(), period);
  std::fflush(stdout);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (uint32_t sequence = 1;; ++sequence) {
    for (size_t from = 0; from < slots.size(); from += perSlice) {
      for (size_t i = from; i < std::min(slots.size(), from + perSlice); ++i) {
        const auto frame = sender::BuildSupervisionFrame(sender::FrameVariant::PRP,
                                                         testing_support::NodeBeaconSource(slots[i].node),
                                                         static_cast<int32_t>(sequence));
        const std::vector<uint8_t> bytes(frame.begin(), frame.end());
        Put(slots[i].pair->lanA, bytes);
        Put(slots[i].pair->lanB, bytes);
      }
      Advance(next, 10'000'000);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    // The rest of the period, when the slots took fewer slices than it has.
    const auto used = static_cast<long>((slots.size() + perSlice - 1) / perSlice);
    for (long s = used; s < slices; ++s) Advance(next, 10'000'000);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
