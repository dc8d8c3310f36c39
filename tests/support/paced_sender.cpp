// SPDX-License-Identifier: Apache-2.0
#include "tests/support/paced_sender.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "sender/supervision_frame.h"
#include "tests/support/frame_capture.h"
#include "tests/support/testbed.h"

namespace testing_support {

// The first two bytes are 02 BE and the last four are `n` big-endian, so node 258 gives
// 02:be:00:00:01:02 and different node numbers never share a MAC.
std::array<uint8_t, 6> NodeBeaconSource(uint32_t n) {
  return {0x02, 0xBE, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

std::vector<uint8_t> NodeBeacon(uint32_t node, uint32_t sequence) {
  // An odd node number picks HSR and an even one PRP. The sequence is passed on as int32_t.
  const auto f = sender::BuildSupervisionFrame(node % 2 ? sender::FrameVariant::HSR : sender::FrameVariant::PRP,
                                               NodeBeaconSource(node), static_cast<int32_t>(sequence));
  return std::vector<uint8_t>(f.begin(), f.end());
}

std::string NodeBeaconMac(uint32_t node) { return MacText(NodeBeaconSource(node).data()); }

uint64_t SendPaced(int fd, uint32_t senders, uint32_t firstNode, double perSecond, double seconds,
                   uint32_t firstSequence) {
  // The total is truncated: 1500 a second for 0.5 s gives 750 frames.
  const auto total = static_cast<uint64_t>(perSecond * seconds);
  // A 1 ms slice carries perSecond / 1000 frames rounded down, and at least one. So 2500 a second
  // gives 2 per slice, and 300 a second still gives 1.
  const auto perSlice = std::max<uint64_t>(1, static_cast<uint64_t>(perSecond / 1000));
  timespec next{};
  // An absolute monotonic deadline, moved on by exactly 1 ms each slice. A late wake-up does not
  // push the later slices back, and a deadline already past returns at once.
  clock_gettime(CLOCK_MONOTONIC, &next);
  uint64_t sent = 0;
  while (sent < total) {
    for (uint64_t i = 0; i < perSlice && sent < total; ++i, ++sent) {
      // Nodes are taken in turn, and each full round raises the sequence by one. With 3 senders,
      // frames 0 to 2 go to firstNode to firstNode+2 numbered firstSequence, and frame 3 goes to
      // firstNode numbered firstSequence+1.
      const auto node = static_cast<uint32_t>(sent % senders);
      const auto frame = NodeBeacon(firstNode + node, static_cast<uint32_t>(sent / senders) + firstSequence);
      // A full send queue (ENOBUFS or EAGAIN) is retried every 50 µs. Any other error throws, and
      // a frame counts as sent only once the kernel has taken it.
      while (send(fd, frame.data(), frame.size(), 0) < 0) {
        if (errno != ENOBUFS && errno != EAGAIN) throw std::runtime_error("send failed");
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    next.tv_nsec += 1'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return sent;
}

}  // namespace testing_support
