// SPDX-License-Identifier: Apache-2.0
// The IEC 62439-3 supervision frame: 60 bytes, in a PRP and an HSR variant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"
#include "wire/supervision.h"

namespace sender {

// The value of each variant is its TLV1 type.
enum class FrameVariant : uint8_t {
  PRP = wire::kTlvPrpDuplicateDiscard,
  HSR = wire::kTlvHsrNode,
};

inline constexpr size_t kFrameLength = wire::kMinimumFrameLength;
using SupervisionFrame = std::array<uint8_t, kFrameLength>;

// "prp" gives PRP and "hsr" gives HSR, compared exactly; any other text
// selects nothing.
std::optional<FrameVariant> SelectFrameVariant(std::wstring_view mode);

// A fresh frame: multicast destination 01-15-4E-00-01-00, the card's MAC as
// source and in both MAC TLVs, the low 16 bits of the sequence number.
SupervisionFrame BuildSupervisionFrame(FrameVariant variant, const platform::MacAddress& ownMac,
                                       int32_t sequenceNr);

}  // namespace sender
