// SPDX-License-Identifier: Apache-2.0
// A LAN pair's table and its LANs' judgement, fed with the frames of many
// nodes as a wiring says: for the judgement's tests and its views'.
#pragma once

#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "beaconwatch/judge/lan_judge.h"
#include "tests/beaconwatch/table_frames.h"
#include "wire/supervision.h"

namespace judged_pair {

using beaconwatch::kSecond;
using beaconwatch::Micros;

// A capture file's clock: wall-clock microseconds, far from 0.
inline constexpr Micros kFileClock = 1'765'650'000 * kSecond;

// Whether node n sends on LAN A and on LAN B at `t` seconds into the run.
using Wiring = std::function<std::pair<bool, bool>(int n, int t)>;

// A pair of two interfaces (eth1 LAN A, eth2 LAN B), its nodes sending
// every 2 s as a wiring says, judged every second. `ring`: HSR nodes, whose
// copies (sending port A, B) come in on the watch's ports A and B, rather
// than PRP nodes with their trailers.
struct Pair {
  explicit Pair(beaconwatch::TableSettings settings = {}, bool hsr = false) : table(settings), ring(hsr) {
    table.AddInterface("eth1", 'A');
    table.AddInterface("eth2", 'B');
  }
  beaconwatch::DecodedFrame Frame(int n, uint16_t sequence, char lan) const {
    beaconwatch::DecodedFrame frame = table_frames::Frame(static_cast<uint8_t>(n), sequence, ring ? 0 : lan);
    if (ring) {
      frame.nodeTlv = wire::kTlvHsrNode;
      frame.hsrTagged = true;
      frame.hsrPath = lan == 'A' ? 0 : 1;
      frame.hsrSequence = sequence;
    }
    return frame;
  }
  // Seconds `from` to `to` of a run whose clock starts at `start`.
  void Play(int nodes, const Wiring& wiring, int from, int to, Micros start, std::vector<beaconwatch::Event>& events) {
    for (int t = from; t <= to; ++t) {
      const Micros now = start + t * kSecond;
      if (t % 2 == 0) {
        for (int n = 1; n <= nodes; ++n) {
          const auto [onA, onB] = wiring(n, t);
          const auto sequence = static_cast<uint16_t>(t / 2 + 1);
          if (onA) table.Heard(Frame(n, sequence, 'A'), 0, now, events);
          if (onB) table.Heard(Frame(n, sequence, 'B'), 1, now, events);
        }
      }
      table.Tick(now, events);
      judge.Judge(table, now, events, capturing);
    }
  }
  beaconwatch::NodeTable table;
  bool ring = false;
  beaconwatch::LanJudge judge;
  std::array<bool, 2> capturing{true, true};
};

}  // namespace judged_pair
