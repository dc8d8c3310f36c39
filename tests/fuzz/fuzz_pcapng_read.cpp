// SPDX-License-Identifier: Apache-2.0
// Any bytes as a pcapng file: the reader never crashes, never reads out of
// bounds, and every packet it gives lies within its block and names an
// interface it has described.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "beaconwatch/capture/pcapng_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace beaconwatch;
  if (size == 0) return 0;
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file == nullptr) return 0;
  PcapngReader reader(file);
  PcapngPacket packet;
  std::string error;
  while (reader.Next(packet, error) == PcapngReader::Status::Packet) {
    if (packet.interface >= reader.Interfaces().size() || packet.wireLength < packet.length) __builtin_trap();
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < packet.length; ++i) sum = sum + packet.bytes[i];
  }
  fclose(file);
  return 0;
}
