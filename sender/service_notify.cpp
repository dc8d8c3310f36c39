#include "sender/service_notify.h"

#include <cstdio>

#include "platform/text_codec.h"
#include "sender/device_resolution.h"

namespace sender {
namespace {

// systemd takes a notification of at most 4096 bytes; the status line stays
// well below that whatever the paths and error texts.
constexpr size_t kStatusMaxBytes = 1024;

// One line of valid UTF-8: a line break would start another assignment of
// the notification (a device name or an error text could say "READY=1"), and
// systemd ignores a status that is not UTF-8.
std::string StatusText(std::string_view text) {
  std::wstring wide = platform::Utf8ToWide(text);
  for (wchar_t& c : wide) {
    if (c < 0x20 || c == 0x7F) c = L' ';
    if (c >= 0xDC80 && c <= 0xDCFF) c = L'?';  // a byte that is not UTF-8
  }
  return platform::WideToUtf8(wide);
}

// Cut at a character boundary.
std::string Bounded(std::string text) {
  if (text.size() <= kStatusMaxBytes) return text;
  size_t end = kStatusMaxBytes - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

std::string Milliseconds(std::chrono::nanoseconds took) {
  char text[32];
  snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(took).count());
  return text;
}

std::string CardName(const CardState& card) { return "card " + std::to_string(card.index); }

// What start-up found and the operator should still see: each card bound by
// fallback, and what the repair of each sequence file did or declined to do.
std::vector<std::string> StartUpNotes(const std::vector<CardState>& cards) {
  std::vector<std::string> problems;
  for (const CardState& card : cards) {
    if (std::string fallback = DescribeFallback(card); !fallback.empty()) problems.push_back(std::move(fallback));
    if (!card.recoveryNote.empty()) problems.push_back(CardName(card) + ": " + card.recoveryNote);
  }
  return problems;
}

void AppendProblems(std::string& status, const std::vector<std::string>& problems) {
  for (size_t i = 0; i < problems.size() && i < kStatusProblemsShown; ++i) status += "; " + problems[i];
  if (problems.size() > kStatusProblemsShown) {
    status += "; and " + std::to_string(problems.size() - kStatusProblemsShown) + " more";
  }
}

}  // namespace

void NotifyBinding(platform::SenderPlatform& platform, const CardState& card, size_t count) {
  const auto budget = std::chrono::duration_cast<std::chrono::microseconds>(kBindBudget);
  platform.NotifyServiceManager("EXTEND_TIMEOUT_USEC=" + std::to_string(budget.count()) + "\nSTATUS=Binding " +
                                CardName(card) + " of " + std::to_string(count));
}

void NotifyReady(platform::SenderPlatform& platform, const std::vector<CardState>& cards) {
  std::string status = std::to_string(cards.size()) + " cards bound; sending";
  AppendProblems(status, StartUpNotes(cards));
  platform.NotifyServiceManager("READY=1\nSTATUS=" + Bounded(StatusText(status)));
}

void NotifyRecovery(platform::SenderPlatform& platform, const CardState& card, const std::string& what) {
  platform.NotifyServiceManager("STATUS=" + Bounded(StatusText(CardName(card) + ": " + what)));
}

void NotifyStopped(platform::SenderPlatform& platform, const std::string& why) {
  platform.NotifyServiceManager("STATUS=" + Bounded(StatusText("Stopped: " + why)));
}

std::string DescribePass(const std::vector<CardState>& cards, const PassReport& report, uint64_t pass,
                         std::chrono::nanoseconds took) {
  std::string status = std::to_string(report.sent) + " of " + std::to_string(cards.size()) +
                       " cards sending; pass " + std::to_string(pass) + " took " + Milliseconds(took);
  std::vector<std::string> problems = StartUpNotes(cards);
  for (const CardState& card : cards) {
    if (!card.openError.empty()) {
      problems.push_back(CardName(card) + ": cannot open " + card.pcapDevice->name + ": " + card.openError);
    }
    if (!card.writeBackError.empty()) {
      problems.push_back(CardName(card) + ": cannot write " + platform::WideToUtf8(card.szSequenceNr) + ": " +
                         card.writeBackError);
    }
    if (report.endedAt == &card) {
      problems.push_back(CardName(card) + ": mode \"" + platform::WideToUtf8(card.iniMode) +
                         "\" is neither prp nor hsr; no card from here on sends");
      break;
    }
  }
  AppendProblems(status, problems);
  return Bounded(StatusText(status));
}

void Watchdog::AfterStep() {
  const auto now = platform_.Now();
  if (now - since_ < kWatchdogPingInterval) return;
  platform_.NotifyServiceManager("WATCHDOG=1");
  since_ = now;
}

void Watchdog::EndPass(const std::string& status) { platform_.NotifyServiceManager("WATCHDOG=1\nSTATUS=" + status); }

}  // namespace sender
