// SPDX-License-Identifier: Apache-2.0
// Writes frames as a pcapng file that tshark and BeaconWatch read back:
// one section, an interface description (name, link type, microseconds)
// per interface as it first has a frame, one enhanced packet block per
// frame, in this machine's byte order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace beaconwatch {

class PcapngWriter {
 public:
  // Writes to `file` (not owned); the section header at once.
  explicit PcapngWriter(FILE* file);

  // An interface of `linkType` named `name`; its index for Write.
  uint32_t AddInterface(const std::string& name, uint16_t linkType);
  // A frame captured at `micros` since the epoch on interface `interface`.
  void Write(uint32_t interface, int64_t micros, const uint8_t* bytes, size_t length, size_t wireLength);
  // False once a write has failed.
  bool good() const { return good_; }

 private:
  void Block(uint32_t type, const std::vector<uint8_t>& body);
  FILE* file_;
  uint32_t interfaces_ = 0;
  bool good_ = true;
  std::vector<uint8_t> body_;
};

}  // namespace beaconwatch
