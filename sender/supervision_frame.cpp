// SPDX-License-Identifier: Apache-2.0
#include "sender/supervision_frame.h"

#include <algorithm>

namespace sender {
namespace {

// Writes the word high byte first: 0x1234 becomes 0x12 and then 0x34. Returns the position after
// the two bytes.
uint8_t* PutWord(uint8_t* out, uint16_t word) {
  *out++ = static_cast<uint8_t>(word >> 8);
  *out++ = static_cast<uint8_t>(word & 0xFF);
  return out;
}

}  // namespace

std::optional<FrameVariant> SelectFrameVariant(std::wstring_view mode) {
  // The comparison is case-sensitive, so "PRP" selects nothing.
  if (mode == L"prp") return FrameVariant::PRP;
  if (mode == L"hsr") return FrameVariant::HSR;
  return std::nullopt;
}

SupervisionFrame BuildSupervisionFrame(FrameVariant variant, const platform::MacAddress& ownMac,
                                       int32_t sequenceNr) {
  SupervisionFrame frame{};  // padding from offset 36 stays zero
  uint8_t* out = frame.data();
  // Layout: destination 0-5, source 6-11, EtherType 12-13, version 14-15, sequence 16-17, first
  // TLV 18-25, second TLV 26-33, end TLV 34-35.
  out = std::copy(wire::kSupervisionDestination.begin(), wire::kSupervisionDestination.end(), out);
  out = std::copy(ownMac.begin(), ownMac.end(), out);
  out = PutWord(out, wire::kSupervisionEtherType);
  out = PutWord(out, wire::kSupVersion);  // SupPath 0
  // Only the low 16 bits are sent: 70000 gives 4464, and -1 gives 0xFFFF.
  out = PutWord(out, static_cast<uint16_t>(static_cast<uint32_t>(sequenceNr) & 0xFFFF));
  *out++ = static_cast<uint8_t>(variant);
  *out++ = wire::kTlvOneMacLength;
  out = std::copy(ownMac.begin(), ownMac.end(), out);
  *out++ = wire::kTlvRedBoxMac;
  *out++ = wire::kTlvOneMacLength;
  out = std::copy(ownMac.begin(), ownMac.end(), out);
  *out++ = wire::kTlvEnd;
  *out++ = 0;
  return frame;
}

}  // namespace sender
