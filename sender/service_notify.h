// SPDX-License-Identifier: Apache-2.0
// What the sender tells the service manager that runs it (systemd): its
// progress while start-up binds the cards, its readiness once every card is
// bound, why start-up stopped, a status line after every pass, and the
// watchdog's pings. None of it reaches the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sender/card_table.h"
#include "sender/transmit_cycle.h"

namespace sender {

// The time one card's binding may take before the start timeout may end the
// start-up (an ARP request without an answer alone takes about a second).
inline constexpr std::chrono::seconds kBindBudget{30};
// Within a long pass, the watchdog is pinged about this often.
inline constexpr std::chrono::milliseconds kWatchdogPingInterval{1000};
// The status line names at most this many card problems.
inline constexpr size_t kStatusProblemsShown = 4;

// Before a card is bound: more time for the start-up, and which card it is at.
void NotifyBinding(platform::SenderPlatform& platform, const CardState& card, size_t count);
// Once every card is bound, right before the first pass; names each
// sequence file that could not be locked and each card bound by fallback
// (see DescribeFallback).
void NotifyReady(platform::SenderPlatform& platform, const std::vector<CardState>& cards);
// What the start-up's repair of a card's sequence file did or declined to
// do, as the status line.
void NotifyRecovery(platform::SenderPlatform& platform, const CardState& card, const std::string& what);
// When start-up ends the sender: why, as the status line.
void NotifyStopped(platform::SenderPlatform& platform, const std::string& why);

// The status line after a pass: the cards that sent, the pass count, the
// pass's duration, then each sequence file that start-up could not lock,
// each card bound by fallback, what start-up's repair of each sequence file
// did, each card whose device cannot be opened, whose sequence file cannot
// be written, or whose mode ended the pass, with the cause.
std::string DescribePass(const std::vector<CardState>& cards, const PassReport& report, uint64_t pass,
                         std::chrono::nanoseconds took);

// Keeps systemd's watchdog fed while the transmit cycle runs: a ping at the
// end of every pass, and within a long pass one after any card's step that
// ends kWatchdogPingInterval or more after the pass began or after the last
// ping. Two pings are thus never further apart than the pause, that
// interval and one card's step.
class Watchdog {
 public:
  explicit Watchdog(platform::SenderPlatform& platform) : platform_(platform) {}
  void BeginPass() { since_ = platform_.Now(); }
  void AfterStep();
  // The pass's ping, sent together with its status line.
  void EndPass(const std::string& status);

 private:
  platform::SenderPlatform& platform_;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace sender
