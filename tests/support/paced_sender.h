// SPDX-License-Identifier: Apache-2.0
// Supervision frames of many senders at a steady rate, on a card of the
// test bed: for the live tests and benchmarks of BeaconWatch.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testbed.h"  // RawSocketOn

namespace testing_support {

// Node `node`'s MAC: 02:be followed by the node's number.
std::array<uint8_t, 6> NodeBeaconSource(uint32_t node);
// A supervision frame of node `node` (MAC 02:be:<node>), numbered `sequence`;
// odd nodes HSR-tagged, even ones PRP.
std::vector<uint8_t> NodeBeacon(uint32_t node, uint32_t sequence);
std::string NodeBeaconMac(uint32_t node);
// Sends `perSecond` frames a second for `seconds`, from `senders` nodes
// (numbered from `firstNode`) in turn, each numbered from `firstSequence`;
// paced in slices of 1 ms. Returns the frames sent.
uint64_t SendPaced(int fd, uint32_t senders, uint32_t firstNode, double perSecond, double seconds,
                   uint32_t firstSequence = 1);

}  // namespace testing_support
