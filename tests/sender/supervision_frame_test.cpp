// SPDX-License-Identifier: Apache-2.0
#include "sender/supervision_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/frame_capture.h"

namespace {

using sender::BuildSupervisionFrame;
using sender::FrameVariant;
using sender::SelectFrameVariant;

// Fixed own address given to every frame built in this file; the tests compare frames against each
// other or against the helper's bytes, so its value matters only for equality.
const platform::MacAddress kMac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};

TEST(SupervisionFrame, PrpFrameIsLaidOutByteForByte) {
  // The expected bytes come from the shared capture helper, not from BuildSupervisionFrame, so a
  // change to the builder's layout shows up as a mismatch here.
  const auto expected = testing_support::ExpectedPrpFrame(kMac, 0x00, 0x01);
  ASSERT_EQ(expected.size(), 60u);
  const auto frame = BuildSupervisionFrame(FrameVariant::PRP, kMac, 1);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.end()), expected);
}

TEST(SupervisionFrame, HsrDiffersOnlyInTheFirstTlvType) {
  const auto prp = BuildSupervisionFrame(FrameVariant::PRP, kMac, 7);
  const auto hsr = BuildSupervisionFrame(FrameVariant::HSR, kMac, 7);
  for (size_t i = 0; i < prp.size(); ++i) {
    // Offset 18 is the only byte where the variants may differ: 0x14 for PRP, 0x17 for HSR. Every
    // other byte, including the address and sequence 7, must match.
    if (i == 18) {
      EXPECT_EQ(prp[i], 0x14);
      EXPECT_EQ(hsr[i], 0x17);
    } else {
      EXPECT_EQ(prp[i], hsr[i]) << "offset " << i;
    }
  }
}

// Offsets 16 and 17 hold the low 16 bits of the number, high byte first. For example, 258 =
// 0x0102, -1 gives 0xFFFF, and 65536 and INT32_MIN both give 0x0000.
TEST(SupervisionFrame, CarriesTheLow16BitsOfTheSequenceNumber) {
  const struct {
    int32_t number;
    uint8_t high, low;
  } cases[] = {{258, 0x01, 0x02}, {42, 0x00, 0x2A}, {65535, 0xFF, 0xFF}, {65536, 0x00, 0x00},
               {-1, 0xFF, 0xFF},  {-65536, 0x00, 0x00}, {INT32_MIN, 0x00, 0x00}, {INT32_MAX, 0xFF, 0xFF}};
  for (const auto& c : cases) {
    const auto frame = BuildSupervisionFrame(FrameVariant::HSR, kMac, c.number);
    EXPECT_EQ(frame[16], c.high) << c.number;
    EXPECT_EQ(frame[17], c.low) << c.number;
  }
}

TEST(SupervisionFrame, OnlyExactLowerCaseModesSelectAVariant) {
  EXPECT_EQ(SelectFrameVariant(L"prp"), FrameVariant::PRP);
  EXPECT_EQ(SelectFrameVariant(L"hsr"), FrameVariant::HSR);
  for (const wchar_t* mode : {L"PRP", L"Hsr", L"prp ", L" prp", L"prpx", L"hs", L"", L"Null"}) {
    EXPECT_FALSE(SelectFrameVariant(mode).has_value());
  }
  // A five-character view with a NUL after "prp" is still rejected, so the whole view is compared
  // and it is not read as a C string.
  EXPECT_FALSE(SelectFrameVariant(std::wstring_view(L"prp\0x", 5)).has_value());
}

}  // namespace
