// SPDX-License-Identifier: Apache-2.0
// How far apart the clocks of capture files are: the same supervision
// frame (a node's MAC and number) heard in two files, at two times. Files
// of two hosts, one per LAN, whose clocks differ by seconds would make a
// node's frames on one LAN seem to come long before or after those on the
// other; measured, the later file's times can be moved onto the other's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "beaconwatch/judge/node_table.h"

namespace beaconwatch {

// Only the frames of the first minute of a file are looked at.
inline constexpr Micros kClockWindow = 60 * kSecond;
// A difference smaller than this is left alone: well within a node's
// interval, it changes no judgement.
inline constexpr Micros kClockOffsetApplied = kSecond / 2;
// Fewer frames heard in both files than this measure nothing.
inline constexpr size_t kClockMatchesNeeded = 3;

struct ClockOffset {
  Micros offset = 0;   // the other file's time minus the reference's, for one frame
  size_t frames = 0;   // frames heard in both, measured on
};

class FileClocks {
 public:
  explicit FileClocks(size_t files) : heard_(files) {}

  // A supervision frame of `file`: the node `mac`'s `number` at `time`
  // (the first time it is heard there counts).
  void Heard(size_t file, const Mac& mac, uint16_t number, Micros time);
  // The frames of the first kClockWindow of the capture file at `path`,
  // read ahead; false (nothing heard) when it cannot be read.
  bool ReadAhead(size_t file, const std::string& path);
  // The median of (time in `other` - time in `reference`) over the frames
  // heard in both; nullopt when fewer than kClockMatchesNeeded.
  std::optional<ClockOffset> Offset(size_t reference, size_t other) const;

 private:
  struct Times {
    std::unordered_map<uint64_t, Micros> times;  // (MAC, number): the time
    Micros first = 0;
  };
  std::vector<Times> heard_;
};

// "8.000 s": an offset for a person, its sign aside.
std::string OffsetText(Micros offset);

}  // namespace beaconwatch
