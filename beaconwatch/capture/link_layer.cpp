// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/capture/link_layer.h"

#include <algorithm>
#include <cstring>

#include "wire/supervision.h"

namespace beaconwatch {
namespace {

constexpr size_t kCookedHeader = 16;
constexpr size_t kCooked2Header = 20;
constexpr size_t kEthernetAddresses = 12;
constexpr uint16_t kPacketOutgoing = 4;  // PACKET_OUTGOING

// Cooked headers are in network byte order.
uint16_t Be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t Be32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

}  // namespace

bool IsReadableLink(uint16_t linkType) {
  return linkType == kLinkEthernet || linkType == kLinkCooked || linkType == kLinkCooked2;
}

// Ethernet passes through untouched, with a wire length never below the captured one. A cooked
// packet becomes a header rebuilt in scratch, followed by the payload that comes after the cooked
// header.
bool ToEthernet(uint16_t linkType, const uint8_t* bytes, size_t length, size_t wireLength, uint8_t* scratch,
                EthernetFrame& out) {
  out = EthernetFrame{};
  if (linkType == kLinkEthernet) {
    out.bytes = bytes;
    out.length = length;
    out.wireLength = std::max(length, wireLength);
    return true;
  }
  // SLL:  packet type 2, ARPHRD 2, address length 2, address 8, protocol 2.
  // SLL2: protocol 2, reserved 2, interface index 4, ARPHRD 2, packet type
  //       1, address length 1, address 8.
  size_t header = 0, addressLengthAt = 0, addressAt = 0, protocolAt = 0;
  if (linkType == kLinkCooked) {
    header = kCookedHeader, addressLengthAt = 4, addressAt = 6, protocolAt = 14;
  } else if (linkType == kLinkCooked2) {
    header = kCooked2Header, addressLengthAt = 11, addressAt = 12, protocolAt = 0;
  } else {
    return false;
  }
  if (length < header) return false;
  const uint16_t addressLength =
      linkType == kLinkCooked ? Be16(bytes + addressLengthAt) : bytes[addressLengthAt];
  // The sender's address where it is an Ethernet one, else none (zeros).
  std::memcpy(scratch, wire::kSupervisionDestination.data(), wire::kSupervisionPrefixLength);
  // Every byte after the supervision prefix, up to the end of the source address, is zeroed. The
  // last destination byte and the source therefore stay 0 unless a 6-byte address follows.
  std::memset(scratch + wire::kSupervisionPrefixLength, 0, kEthernetAddresses - wire::kSupervisionPrefixLength);
  if (addressLength == 6) std::memcpy(scratch + 6, bytes + addressAt, 6);
  scratch[12] = bytes[protocolAt];
  scratch[13] = bytes[protocolAt + 1];
  // The payload is cut so the frame never passes kLongestCookedFrame bytes of scratch. A 60-byte
  // SLL2 packet keeps 40 bytes of payload.
  const size_t payload = std::min(length - header, kLongestCookedFrame - wire::kEthernetHeaderLength);
  std::memcpy(scratch + wire::kEthernetHeaderLength, bytes + header, payload);
  out.bytes = scratch;
  out.length = wire::kEthernetHeaderLength + payload;
  // The wire length loses the cooked header and gains the Ethernet one, but never falls below the
  // captured length.
  out.wireLength = std::max(out.length, wire::kEthernetHeaderLength + (wireLength > header ? wireLength - header : 0));
  out.destinationKnown = false;
  if (linkType == kLinkCooked2) out.interfaceIndex = Be32(bytes + 4);
  // The packet type is a 16-bit field at offset 0 in SLL and a byte at offset 10 in SLL2.
  out.outgoing = (linkType == kLinkCooked ? Be16(bytes) : bytes[10]) == kPacketOutgoing;
  return true;
}

}  // namespace beaconwatch
