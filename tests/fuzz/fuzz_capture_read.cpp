// SPDX-License-Identifier: Apache-2.0
// Any bytes as a capture file, compressed or not, of any link type: the
// readers never crash, never read out of bounds, and every frame handed on
// as Ethernet lies within its buffer; the decoder reads each of them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "beaconwatch/capture/capture_source.h"
#include "beaconwatch/capture/link_layer.h"
#include "beaconwatch/judge/frame_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace beaconwatch;
  static const int fd = memfd_create("capture", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  std::string error;
  auto capture = FileCapture::Open("/proc/self/fd/" + std::to_string(fd), error);
  if (!capture) return 0;
  Packet packet;
  uint8_t scratch[kLongestCookedFrame];
  for (int frames = 0; frames < 10000 && capture->Next(packet, error); ++frames) {
    EthernetFrame frame;
    if (!ToEthernet(packet.linkType, packet.bytes, packet.length, packet.wireLength, scratch, frame)) continue;
    if (frame.length > frame.wireLength) __builtin_trap();
    if (frame.bytes == scratch && frame.length > sizeof scratch) __builtin_trap();
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < frame.length; ++i) sum = sum + frame.bytes[i];
    (void)DecodeFrame(frame.bytes, frame.length, frame.wireLength);
  }
  return 0;
}
