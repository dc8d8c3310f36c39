// SPDX-License-Identifier: Apache-2.0
// Reading one captured Ethernet frame as an IEC 62439-3 supervision frame:
// bytes in, the decoded frame or the reason it is not a sound one out.
// Pure: no state, no allocation, no system call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace beaconwatch {

using Mac = std::array<uint8_t, 6>;

// The node TLVs a frame may carry, then the optional RedBox and VDAN TLVs.
struct DecodedFrame {
  Mac destination{};
  Mac source{};
  uint8_t vlanCount = 0;  // 0, 1 or 2 tags before the supervision EtherType
  std::array<uint16_t, 2> vlanIds{};

  bool hsrTagged = false;  // an HSR tag (EtherType 892F) came before 88FB
  uint8_t hsrPath = 0;     // 4 bits: network id (3) and lane (1, 0 = A)
  uint16_t hsrSize = 0;    // LSDU size in the tag
  uint16_t hsrSequence = 0;

  uint8_t supPath = 0;
  uint16_t supVersion = 0;
  // SupSequenceNumber: there from version 1 on; in version 0 where the
  // bytes show one (a node TLV follows it), as the Linux kernel sends it.
  bool hasSequence = false;
  uint16_t supSequence = 0;

  uint8_t nodeTlv = 0;  // 20, 21, 22 or 23
  uint8_t nodeTlvLength = 0;  // 6 or 12
  Mac macA{};
  bool hasMacB = false;
  Mac macB{};
  bool hasRedBox = false;
  Mac redBox{};
  bool hasVdan = false;
  Mac vdan{};
  // Every TLV in order, the end TLV included when the frame has one.
  uint8_t tlvCount = 0;
  std::array<uint8_t, 4> tlvTypes{};
  std::array<uint8_t, 4> tlvLengths{};

  bool hasTrailer = false;
  uint16_t trailerSequence = 0;
  uint8_t trailerLan = 0;  // 0xA or 0xB
  uint16_t trailerSize = 0;
  size_t length = 0;  // the captured frame, trailer included

  // A size check failed, yet the frame reads soundly: still counted for
  // its node, and flagged. The PRP trailer's or the HSR tag's LSDU size
  // (`sizeFound`) is not what the frame gives (`sizeExpected`), as when a
  // sender counts a VLAN tag in it.
  bool sizeWrong = false;
  uint16_t sizeFound = 0;
  uint16_t sizeExpected = 0;
  // Captured shorter than it was on the wire (the capture's snap length),
  // yet its node TLV is whole: read from what is there. Whatever lies past
  // the cut (a PRP trailer, later TLVs) is unknown.
  bool cut = false;
};

enum class DecodeStatus : uint8_t {
  Ok,
  NotSupervision,  // another destination or EtherType: not ours to judge
  // Malformed: it claims to be a supervision frame but is not a sound one.
  Truncated,        // captured shorter than the frame was on the wire
  TooShort,         // ends inside the header or a TLV
  TrailerSize,      // a PRP trailer whose LSDU size disagrees with the frame
  UnknownTlv,       // a TLV type outside 0, 20-23, 30, 31
  TlvLength,        // a TLV of a wrong length
  TlvOrder,         // no node TLV first, or a TLV repeated or out of order
  NoEnd,            // the TLVs run to the end of the frame without TLV 0
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::NotSupervision;
  // Whole when the status is Ok; when malformed, what was read before the
  // fault (always the addresses).
  DecodedFrame frame;
  // What the fault is about: the TLV type, its length, the trailer's size.
  unsigned found = 0;
  unsigned expected = 0;  // the size the frame gives, for TrailerSize
};

// `length` is what was captured, `wireLength` what the frame was on the
// wire (from the capture header).
DecodeResult DecodeFrame(const uint8_t* bytes, size_t length, size_t wireLength);

inline bool IsMalformed(DecodeStatus status) {
  return status != DecodeStatus::Ok && status != DecodeStatus::NotSupervision;
}
// A short name for a reason: "too-short", "unknown-tlv", ...
std::string_view DecodeStatusName(DecodeStatus status);

}  // namespace beaconwatch
