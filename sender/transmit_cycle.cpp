// SPDX-License-Identifier: Apache-2.0
#include "sender/transmit_cycle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/text/text_codec.h"
#include "sender/sender_files.h"
#include "sender/service_notify.h"
#include "sender/supervision_frame.h"

namespace sender {
namespace {

constexpr int32_t kWrapAt = 65535;

// Steps within 32 bits: 2147483647 is followed by -2147483648.
int32_t Step(int32_t number) { return static_cast<int32_t>(static_cast<uint32_t>(number) + 1u); }

// Opens, sends and closes; a device that cannot be opened is left out of
// this pass and reported once, until the card has sent again.
// A device refused for want of the right to send is told once, with what
// gives that right, however many cards meet it.
bool Send(CardState& card, const SupervisionFrame& frame, const std::vector<CardState>& cards,
          platform::SenderPlatform& platform, platform::Console& console) {
  std::string error;
  platform::CaptureHandle* handle = platform.OpenCapture(card.pcapDevice->name, error);
  if (handle == nullptr) {
    const bool denied = errno == EPERM;
    if (card.openError.empty()) console.NarrowLine("Cannot open " + card.pcapDevice->name + ": ", error, platform::Priority::kError);
    if (denied && std::none_of(cards.begin(), cards.end(), [](const CardState& c) { return c.openDenied; })) {
      console.Error("BeaconCast: cannot send on " + card.pcapDevice->name + " (" + error +
                    "): sending needs the capability CAP_NET_RAW, which the service has (systemctl start "
                    "beaconcast); or run BeaconCast as root");
    }
    card.openDenied = denied;
    card.openError = error.empty() ? "unknown error" : error;
    return false;
  }
  card.openDenied = false;
  platform.SendPacket(handle, frame.data(), frame.size());
  platform.CloseCapture(handle);
  card.openError.clear();
  return true;
}

// Stores the card's number. A file that cannot be written is reported once,
// with the cause, until a write-back has succeeded again: the numbering on
// the wire would otherwise repeat after a restart without a word.
void Store(CardState& card, platform::SenderPlatform& platform, platform::Console& console) {
  if (StoreSequenceNr(platform, card.szSequenceNr, card.SequenceNr)) {
    card.writeBackError.clear();
    return;
  }
  const std::string cause = std::strerror(errno);
  if (card.writeBackError.empty()) {
    console.NarrowLine("Cannot write " + platform::WideToUtf8(card.szSequenceNr) + ": ", cause,
                       platform::Priority::kError);
  }
  card.writeBackError = cause;
}

}  // namespace

PassReport RunTransmitPass(std::vector<CardState>& cards, platform::SenderPlatform& platform,
                           platform::Console& console, Watchdog* watchdog) {
  PassReport report;
  for (CardState& card : cards) {
    card.SequenceNr = Step(card.SequenceNr);
    const std::optional<FrameVariant> variant = SelectFrameVariant(card.iniMode);
    if (!variant) {
      report.endedAt = &card;
      return report;
    }
    if (Send(card, BuildSupervisionFrame(*variant, card.address.ownMac, card.SequenceNr), cards, platform, console)) {
      ++report.sent;
    }
    if (card.SequenceNr == kWrapAt) card.SequenceNr = 0;
    Store(card, platform, console);
    if (watchdog != nullptr) watchdog->AfterStep();
  }
  return report;
}

void RunTransmitCycle(std::vector<CardState>& cards, platform::SenderPlatform& platform, platform::Console& console) {
  Watchdog watchdog(platform);
  for (uint64_t pass = 1;; ++pass) {
    const auto begin = platform.Now();
    watchdog.BeginPass();
    const PassReport report = RunTransmitPass(cards, platform, console, &watchdog);
    watchdog.EndPass(DescribePass(cards, report, pass, platform.Now() - begin));
    platform.Pause(kPassPauseMs);
  }
}

}  // namespace sender
