#include "sender/supervision_frame.h"

#include <algorithm>

namespace sender {
namespace {

constexpr uint8_t kDestination[6] = {0x01, 0x15, 0x4E, 0x00, 0x01, 0x00};
constexpr uint8_t kEtherType[2] = {0x88, 0xFB};
constexpr uint8_t kPathAndVersion[2] = {0x00, 0x01};
constexpr uint8_t kRedBoxTlvType = 30;
constexpr uint8_t kMacTlvLength = 6;

}  // namespace

std::optional<FrameVariant> SelectFrameVariant(std::wstring_view mode) {
  if (mode == L"prp") return FrameVariant::PRP;
  if (mode == L"hsr") return FrameVariant::HSR;
  return std::nullopt;
}

SupervisionFrame BuildSupervisionFrame(FrameVariant variant, const platform::MacAddress& ownMac,
                                       int32_t sequenceNr) {
  SupervisionFrame frame{};  // padding from offset 36 stays zero
  auto out = frame.begin();
  out = std::copy(std::begin(kDestination), std::end(kDestination), out);
  out = std::copy(ownMac.begin(), ownMac.end(), out);
  out = std::copy(std::begin(kEtherType), std::end(kEtherType), out);
  out = std::copy(std::begin(kPathAndVersion), std::end(kPathAndVersion), out);
  const auto low16 = static_cast<uint16_t>(static_cast<uint32_t>(sequenceNr) & 0xFFFF);
  *out++ = static_cast<uint8_t>(low16 >> 8);
  *out++ = static_cast<uint8_t>(low16 & 0xFF);
  *out++ = static_cast<uint8_t>(variant);
  *out++ = kMacTlvLength;
  out = std::copy(ownMac.begin(), ownMac.end(), out);
  *out++ = kRedBoxTlvType;
  *out++ = kMacTlvLength;
  out = std::copy(ownMac.begin(), ownMac.end(), out);
  *out++ = 0;  // TLV0: end of TLVs
  *out++ = 0;
  return frame;
}

}  // namespace sender
