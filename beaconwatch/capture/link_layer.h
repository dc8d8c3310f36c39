// SPDX-License-Identifier: Apache-2.0
// The link layers a capture may hold, and the Ethernet frame inside each:
// Ethernet itself, and the Linux cooked captures (tcpdump -i any) whose
// header stands in for the Ethernet one. Pure: bytes in, bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace beaconwatch {

inline constexpr uint16_t kLinkEthernet = 1;
inline constexpr uint16_t kLinkCooked = 113;   // Linux cooked capture (SLL)
inline constexpr uint16_t kLinkCooked2 = 276;  // Linux cooked capture v2 (SLL2)

// A cooked header gives the sender's address and the EtherType, never the
// destination: the Ethernet frame made from it bears this placeholder
// there, the supervision prefix with a last byte of 0, and says so.
inline constexpr size_t kLongestCookedFrame = 4096;

struct EthernetFrame {
  const uint8_t* bytes = nullptr;
  size_t length = 0;      // captured
  size_t wireLength = 0;  // on the wire
  bool destinationKnown = true;
  // SLL2: the index of the interface the kernel heard it on.
  std::optional<uint32_t> interfaceIndex;
  // A cooked capture's packet type says this host sent it (4, outgoing):
  // a frame going out, no reception.
  bool outgoing = false;
};

// Whether frames of `linkType` can be read as Ethernet frames.
bool IsReadableLink(uint16_t linkType);

// The Ethernet frame in a captured packet of `linkType`. A cooked packet is
// rebuilt in `scratch` (kLongestCookedFrame bytes; a longer one is cut and
// reads as truncated). False for a packet too short for its link header or
// of a link type not readable.
bool ToEthernet(uint16_t linkType, const uint8_t* bytes, size_t length, size_t wireLength, uint8_t* scratch,
                EthernetFrame& out);

}  // namespace beaconwatch
