#include "sender/transmit_cycle.h"

#include <cstring>

#include "platform/text_codec.h"
#include "sender/sender_files.h"
#include "sender/supervision_frame.h"

namespace sender {
namespace {

constexpr int32_t kWrapAt = 65535;

// Steps within 32 bits: 2147483647 is followed by -2147483648.
int32_t Step(int32_t number) { return static_cast<int32_t>(static_cast<uint32_t>(number) + 1u); }

// Opens, sends and closes; a device that cannot be opened is left out of
// this pass and reported once, until the card has sent again.
void Send(CardState& card, const SupervisionFrame& frame, platform::SenderPlatform& platform,
          platform::Console& console) {
  std::string error;
  platform::CaptureHandle* handle = platform.OpenCapture(card.pcapDevice->name, error);
  if (handle == nullptr) {
    if (!card.openFailureShown) {
      console.NarrowLine("Cannot open " + card.pcapDevice->name + ": ", error);
      card.openFailureShown = true;
    }
    return;
  }
  platform.SendPacket(handle, frame.data(), frame.size());
  platform.CloseCapture(handle);
  card.openFailureShown = false;
}

// Stores the card's number. A file that cannot be written is reported once,
// with the cause, until a write-back has succeeded again: the numbering on
// the wire would otherwise repeat after a restart without a word.
void Store(CardState& card, platform::SenderPlatform& platform, platform::Console& console) {
  const int error = StoreSequenceNr(platform, card.szSequenceNr, card.SequenceNr);
  if (error != 0 && card.writeError == 0) {
    console.NarrowLine("Cannot write " + platform::WideToUtf8(card.szSequenceNr) + ": ", strerror(error));
  }
  card.writeError = error;
}

}  // namespace

void RunTransmitPass(std::vector<CardState>& cards, platform::SenderPlatform& platform, platform::Console& console) {
  for (CardState& card : cards) {
    card.SequenceNr = Step(card.SequenceNr);
    const std::optional<FrameVariant> variant = SelectFrameVariant(card.iniMode);
    if (!variant) return;
    Send(card, BuildSupervisionFrame(*variant, card.address.ownMac, card.SequenceNr), platform, console);
    if (card.SequenceNr == kWrapAt) card.SequenceNr = 0;
    Store(card, platform, console);
  }
}

void RunTransmitCycle(std::vector<CardState>& cards, platform::SenderPlatform& platform, platform::Console& console) {
  for (;;) {
    RunTransmitPass(cards, platform, console);
    platform.Pause(kPassPauseMs);
  }
}

}  // namespace sender
