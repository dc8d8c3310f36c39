// The IEC 62439-3 supervision frame: 60 bytes, in a PRP and an HSR variant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace sender {

enum class FrameVariant : uint8_t {
  PRP = 20,  // TLV1 type: PRP node, duplicate discard
  HSR = 23,  // TLV1 type: HSR node
};

inline constexpr size_t kFrameLength = 60;
using SupervisionFrame = std::array<uint8_t, kFrameLength>;

// "prp" gives PRP and "hsr" gives HSR, compared exactly; any other text
// selects nothing.
std::optional<FrameVariant> SelectFrameVariant(std::wstring_view mode);

// A fresh frame: multicast destination 01-15-4E-00-01-00, the card's MAC as
// source and in both MAC TLVs, the low 16 bits of the sequence number.
SupervisionFrame BuildSupervisionFrame(FrameVariant variant, const platform::MacAddress& ownMac,
                                       int32_t sequenceNr);

}  // namespace sender
