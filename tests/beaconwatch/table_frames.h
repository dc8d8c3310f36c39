// SPDX-License-Identifier: Apache-2.0
// Decoded supervision frames for the node table's tests and its views'.
#pragma once

#include "tests/beaconwatch/decoded_frames.h"

namespace table_frames {

using testing_support::NodeMac;

// A version 1 frame of node n, on LAN A or B (trailer) or, with 0, on the
// interface it came in on.
inline beaconwatch::DecodedFrame Frame(uint8_t n, uint16_t sequence, char lan = 0) {
  return testing_support::NodeFrame(n, sequence, lan);
}

}  // namespace table_frames
