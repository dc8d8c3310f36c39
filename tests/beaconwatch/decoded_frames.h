// SPDX-License-Identifier: Apache-2.0
// Decoded supervision frames for the tests of what stands on the decoder:
// node n's frame, as the decoder hands it on.
#pragma once

#include "beaconwatch/judge/frame_decoder.h"

namespace testing_support {

inline beaconwatch::Mac NodeMac(uint8_t n) { return {0x02, 0, 0, 0, 0, n}; }

// A version 1 frame of node n (TLV 20), on LAN A or B (trailer) or, with
// 0, on the interface it came in on.
inline beaconwatch::DecodedFrame NodeFrame(uint8_t n, uint16_t sequence, char lan = 0) {
  beaconwatch::DecodedFrame f;
  f.source = f.macA = NodeMac(n);
  f.supVersion = 1;
  f.hasSequence = true;
  f.supSequence = sequence;
  f.nodeTlv = 20;
  if (lan != 0) {
    f.hasTrailer = true;
    f.trailerLan = lan == 'A' ? 0xA : 0xB;
  }
  return f;
}

}  // namespace testing_support
