// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/file_clocks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "beaconwatch/capture/capture_source.h"
#include "beaconwatch/capture/link_layer.h"
#include "beaconwatch/judge/frame_decoder.h"

namespace beaconwatch {
namespace {

// The most frames read ahead in one file, whatever its first minute holds.
constexpr uint64_t kMaxReadAhead = 500'000;

}  // namespace

// The key is the MAC shifted left 16 bits, with the number in the low 16 bits; emplace keeps the
// first time heard for a key. The window counts from the file's first recorded frame: with first
// at 10 s, a frame at 71 s is ignored.
void FileClocks::Heard(size_t file, const Mac& mac, uint16_t number, Micros time) {
  if (file >= heard_.size()) return;
  Times& heard = heard_[file];
  if (heard.times.empty()) heard.first = time;
  if (time - heard.first > kClockWindow) return;
  heard.times.emplace(MacKey(mac) << 16 | number, time);
}

// Reads at most kMaxReadAhead packets, stopping at the first packet more than kClockWindow after
// the first. Frames that are not Ethernet or are marked outgoing are skipped.
bool FileClocks::ReadAhead(size_t file, const std::string& path) {
  std::string error;
  std::unique_ptr<FileCapture> capture = FileCapture::Open(path, error);
  if (!capture) return false;
  Packet packet;
  uint8_t scratch[kLongestCookedFrame];
  Micros first = 0;
  for (uint64_t read = 0; read < kMaxReadAhead && capture->Next(packet, error); ++read) {
    if (read == 0) first = packet.time;
    if (packet.time - first > kClockWindow) break;
    EthernetFrame frame;
    if (!ToEthernet(packet.linkType, packet.bytes, packet.length, packet.wireLength, scratch, frame) ||
        frame.outgoing) {
      continue;
    }
    const DecodeResult result = DecodeFrame(frame.bytes, frame.length, frame.wireLength);
    if (result.status == DecodeStatus::Ok && result.frame.hasSequence) {
      Heard(file, result.frame.macA, result.frame.supSequence, packet.time);
    }
  }
  return true;
}

// Differences are other minus reference, so a positive offset means the other clock runs ahead.
// nth_element picks the upper middle: for {1, 2, 5, 9} it takes index 2, giving 5.
std::optional<ClockOffset> FileClocks::Offset(size_t reference, size_t other) const {
  if (reference >= heard_.size() || other >= heard_.size()) return std::nullopt;
  std::vector<Micros> differences;
  for (const auto& [key, time] : heard_[other].times) {
    if (const auto found = heard_[reference].times.find(key); found != heard_[reference].times.end()) {
      differences.push_back(time - found->second);
    }
  }
  if (differences.size() < kClockMatchesNeeded) return std::nullopt;
  const auto middle = differences.begin() + static_cast<ptrdiff_t>(differences.size() / 2);
  std::nth_element(differences.begin(), middle, differences.end());
  return ClockOffset{*middle, differences.size()};
}

// The sign is dropped, so -8000000 µs reads "8.000 s"; callers say ahead or behind themselves.
std::string OffsetText(Micros offset) {
  char text[32];
  snprintf(text, sizeof text, "%.3f s", static_cast<double>(std::llabs(offset)) / kSecond);
  return text;
}

}  // namespace beaconwatch
