// SPDX-License-Identifier: Apache-2.0
// The endless transmit cycle: one supervision frame on every card, card by
// card, each card's number stored after its frame, then a pause of 2000 ms.
// After every pass the service manager gets a status line and a watchdog
// ping.
#pragma once

#include "platform/platform.h"
#include "platform/process/console.h"
#include "sender/card_table.h"

namespace sender {

inline constexpr unsigned kPassPauseMs = 2000;

class Watchdog;

// What one pass did.
struct PassReport {
  size_t sent = 0;                      // cards whose frame went out
  const CardState* endedAt = nullptr;  // the card whose mode selects no frame variant
};

// One pass over the cards, without the pause. A card whose mode selects no
// frame variant ends the pass there. With a watchdog, it is fed after every
// card's step.
PassReport RunTransmitPass(std::vector<CardState>& cards, platform::SenderPlatform& platform,
                           platform::Console& console, Watchdog* watchdog = nullptr);

[[noreturn]] void RunTransmitCycle(std::vector<CardState>& cards, platform::SenderPlatform& platform,
                                   platform::Console& console);

}  // namespace sender
