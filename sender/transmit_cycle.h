// The endless transmit cycle: one supervision frame on every card, card by
// card, each card's number stored after its frame, then a pause of 2000 ms.
#pragma once

#include "platform/console.h"
#include "platform/platform.h"
#include "sender/card_table.h"

namespace sender {

inline constexpr unsigned kPassPauseMs = 2000;

// One pass over the cards, without the pause. A card whose mode selects no
// frame variant ends the pass there.
void RunTransmitPass(std::vector<CardState>& cards, platform::SenderPlatform& platform, platform::Console& console);

[[noreturn]] void RunTransmitCycle(std::vector<CardState>& cards, platform::SenderPlatform& platform,
                                   platform::Console& console);

}  // namespace sender
