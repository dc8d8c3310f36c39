// SPDX-License-Identifier: Apache-2.0
// What the tests of BeaconWatch as a program share: a sender's frame as
// bytes, and BeaconWatch's JSON output as objects.
#pragma once

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "sender/supervision_frame.h"
#include "tests/support/supervision_frames.h"

namespace watch_output {

inline testing_support::Bytes Beacon(sender::FrameVariant variant, const testing_support::Mac& mac, int32_t n) {
  const auto frame = sender::BuildSupervisionFrame(variant, mac, n);
  return testing_support::Bytes(frame.begin(), frame.end());
}

// One object per line.
inline std::vector<nlohmann::json> Lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The objects of one kind of event.
inline std::vector<nlohmann::json> Of(const std::vector<nlohmann::json>& lines, const std::string& kind) {
  std::vector<nlohmann::json> found;
  for (const auto& line : lines) {
    if (line["event"] == kind) found.push_back(line);
  }
  return found;
}

}  // namespace watch_output
