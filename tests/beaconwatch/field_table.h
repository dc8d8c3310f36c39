// SPDX-License-Identifier: Apache-2.0
// A pair's node table as the field's setups leave it, for the tests of its
// views: what each view must say of a miswired node and of a RedBox that
// numbers its nodes from one counter.
#pragma once

#include <iterator>
#include <vector>

#include "beaconwatch/judge/node_table.h"
#include "tests/beaconwatch/table_frames.h"

namespace field_table {

using beaconwatch::DecodedFrame;
using beaconwatch::kSecond;
using beaconwatch::Micros;
using table_frames::Frame;
using table_frames::NodeMac;

inline constexpr uint8_t kBothOnA = 1;   // both ports on LAN A
inline constexpr uint8_t kRight = 2;     // plugged as it should be
inline constexpr uint8_t kSwapped = 3;   // port A on LAN B, port B on LAN A
// Captured twice on LAN A (a mirror port fed by two switch ports); LAN B's
// capture dropped its frames of three rounds, and said so.
inline constexpr uint8_t kMirrored = 4;
inline constexpr int kDroppedFrom = 9, kDropped = 3;
inline constexpr uint8_t kRedBox = 0x30;  // numbers itself and its nodes from one counter
inline constexpr uint8_t kVdans[] = {0x31, 0x32};
inline constexpr int kRounds = 20;

// eth1 is LAN A and eth2 LAN B; every 2 s each node sends one frame through
// each port (node 4's frames on A captured twice), the RedBox its own frame (bare, as the Linux kernel's does) and
// one for each of its nodes, all numbered from one counter.
struct FieldTable {
  // After `rounds` rounds: before 3, the RedBox's counter is not yet told.
  explicit FieldTable(int rounds = kRounds) {
    eth1 = table.AddInterface("eth1", 'A');
    eth2 = table.AddInterface("eth2", 'B');
    uint16_t counter = 0;
    Micros at = 0;
    for (int round = 0; round < rounds; ++round) {
      const uint16_t n = static_cast<uint16_t>(round + 1);
      at = round * 2 * kSecond;
      const auto both = [&](const DecodedFrame& a, uint8_t onA, const DecodedFrame& b, uint8_t onB) {
        table.Heard(a, onA, at += 100, events);
        table.Heard(b, onB, at += 100, events);
      };
      both(Frame(kBothOnA, n, 'A'), eth1, Frame(kBothOnA, n, 'B'), eth1);
      both(Frame(kRight, n, 'A'), eth1, Frame(kRight, n, 'B'), eth2);
      both(Frame(kSwapped, n, 'B'), eth1, Frame(kSwapped, n, 'A'), eth2);
      if (round == kDroppedFrom) table.CaptureDropped(eth2, at, at + kDropped * 2 * kSecond, kDropped);
      both(Frame(kMirrored, n, 'A'), eth1, Frame(kMirrored, n, 'A'), eth1);
      if (round < kDroppedFrom || round >= kDroppedFrom + kDropped) table.Heard(Frame(kMirrored, n, 'B'), eth2, at += 100, events);
      for (int v = -1; v < static_cast<int>(std::size(kVdans)); ++v) {
        DecodedFrame f = Frame(kRedBox, ++counter);
        if (v >= 0) {
          f.macA = NodeMac(kVdans[v]);
          f.hasRedBox = true;
          f.redBox = NodeMac(kRedBox);
        }
        DecodedFrame a = f, b = f;
        a.hasTrailer = b.hasTrailer = true;
        a.trailerLan = 0xA;
        b.trailerLan = 0xB;
        both(a, eth1, b, eth2);
      }
    }
    end = at;
  }

  beaconwatch::NodeTable table;
  uint8_t eth1 = 0;
  uint8_t eth2 = 0;
  std::vector<beaconwatch::Event> events;
  Micros end = 0;
};

}  // namespace field_table
