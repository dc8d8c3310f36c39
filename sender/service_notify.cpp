// SPDX-License-Identifier: Apache-2.0
#include "sender/service_notify.h"

#include <cstdio>

#include "platform/process/service_status.h"
#include "platform/text/text_codec.h"
#include "sender/device_resolution.h"

namespace sender {
namespace {

std::string Milliseconds(std::chrono::nanoseconds took) {
  char text[32];
  // Nanoseconds become fractional milliseconds with one decimal: 1234567 ns gives "1.2 ms".
  snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(took).count());
  return text;
}

std::string CardName(const CardState& card) { return "card " + std::to_string(card.index); }

// What start-up found and the operator should still see: each sequence file
// that could not be locked, each card bound by fallback, and what the repair
// of each sequence file did or declined to do.
std::vector<std::string> StartUpNotes(const std::vector<CardState>& cards) {
  // Per card, the lock note comes first, then the fallback, then the repair note. Cards keep their
  // table order, so when the status line names only kStatusProblemsShown problems, the earliest
  // cards' problems are the ones shown.
  std::vector<std::string> problems;
  for (const CardState& card : cards) {
    if (!card.lockNote.empty()) problems.push_back(CardName(card) + ": " + card.lockNote);
    if (std::string fallback = DescribeFallback(card); !fallback.empty()) problems.push_back(std::move(fallback));
    if (!card.recoveryNote.empty()) problems.push_back(CardName(card) + ": " + card.recoveryNote);
  }
  return problems;
}

void AppendProblems(std::string& status, const std::vector<std::string>& problems) {
  platform::AppendStatusProblems(status, problems, kStatusProblemsShown);
}

}  // namespace

void NotifyBinding(platform::SenderPlatform& platform, const CardState& card, size_t count) {
  // The 30-second budget is sent in microseconds (30000000) in the same message as the status
  // line. The two fields are separated by a newline.
  const auto budget = std::chrono::duration_cast<std::chrono::microseconds>(kBindBudget);
  platform.NotifyServiceManager("EXTEND_TIMEOUT_USEC=" + std::to_string(budget.count()) + "\nSTATUS=Binding " +
                                CardName(card) + " of " + std::to_string(count));
}

void NotifyReady(platform::SenderPlatform& platform, const std::vector<CardState>& cards) {
  // For three cards this starts as "3 cards bound; sending", followed by the start-up notes.
  std::string status = std::to_string(cards.size()) + " cards bound; sending";
  AppendProblems(status, StartUpNotes(cards));
  // Readiness and the status line go out as one message.
  platform.NotifyServiceManager("READY=1\nSTATUS=" + platform::ServiceStatusLine(status));
}

void NotifyRecovery(platform::SenderPlatform& platform, const CardState& card, const std::string& what) {
  platform.NotifyServiceManager("STATUS=" + platform::ServiceStatusLine(CardName(card) + ": " + what));
}

void NotifyStopped(platform::SenderPlatform& platform, const std::string& why) {
  platform.NotifyServiceManager("STATUS=" + platform::ServiceStatusLine("Stopped: " + why));
}

std::string DescribePass(const std::vector<CardState>& cards, const PassReport& report, uint64_t pass,
                         std::chrono::nanoseconds took) {
  std::string status = std::to_string(report.sent) + " of " + std::to_string(cards.size()) +
                       " cards sending; pass " + std::to_string(pass) + " took " + Milliseconds(took);
  // Start-up notes lead each pass's list, so they stay in the status line on every pass until a
  // restart.
  std::vector<std::string> problems = StartUpNotes(cards);
  for (const CardState& card : cards) {
    if (!card.openError.empty()) {
      // openError is set only by a failed open in the transmit pass, which needs a bound device,
      // so pcapDevice is set here.
      problems.push_back(CardName(card) + ": cannot open " + card.pcapDevice->name + ": " + card.openError);
    }
    if (!card.writeBackError.empty()) {
      problems.push_back(CardName(card) + ": cannot write " + platform::WideToUtf8(card.szSequenceNr) + ": " +
                         card.writeBackError);
    }
    // endedAt is compared by address. The loop breaks after that card because no later card was
    // stepped in this pass.
    if (report.endedAt == &card) {
      problems.push_back(CardName(card) + ": mode \"" + platform::WideToUtf8(card.iniMode) +
                         "\" is neither prp nor hsr; no card from here on sends");
      break;
    }
  }
  AppendProblems(status, problems);
  return platform::ServiceStatusLine(status);
}

void Watchdog::AfterStep() {
  const auto now = platform_.Now();
  // since_ moves to each ping's time, so the interval is measured from the pass's start or from
  // the last ping, whichever came later.
  if (now - since_ < kWatchdogPingInterval) return;
  platform_.NotifyServiceManager("WATCHDOG=1");
  since_ = now;
}

// The pass's ping is sent without checking since_, so every pass ends with one.
void Watchdog::EndPass(const std::string& status) { platform_.NotifyServiceManager("WATCHDOG=1\nSTATUS=" + status); }

}  // namespace sender
