// SPDX-License-Identifier: Apache-2.0
#include "sender/card_table.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/text/text_codec.h"
#include "platform/text/text_number.h"
#include "sender/device_resolution.h"
#include "sender/sender_files.h"
#include "sender/service_notify.h"
#include "sender/supervision_frame.h"
#include "sender/transmit_cycle.h"

namespace sender {
namespace {

// A card table larger than the machine's memory cannot be created; refuse it
// before trying, so that an absurd count ends in an orderly stop and not in
// an out-of-memory kill.
bool TableFits(int32_t count) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return true;
  const unsigned long long memory = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
  return static_cast<unsigned long long>(count) * sizeof(CardState) <= memory / 2;
}

bool CreateTable(int32_t count, Sender& sender) {
  if (!TableFits(count)) return false;
  try {
    sender.cards.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int32_t i = 0; i < count; ++i) sender.cards[static_cast<size_t>(i)].index = i;
  return true;
}

StartUpResult Stopped(platform::SenderPlatform& platform, const std::string& why) {
  NotifyStopped(platform, why);
  return StartUpResult::kStop;
}

// Why a card could not be bound, for the status line.
std::string WhyUnbound(const CardState& card, Binding binding) {
  if (card.pcapDevice == nullptr) return "has no capture device";
  if (card.boundByFallback && binding == Binding::kNamedDeviceOnly) {
    return "names no device (" + FallbackReason(card) + "), and the service sends only on a named one";
  }
  return "has no network adapter behind its device " + card.pcapDevice->name;
}

// The first card whose mode the transmit cycle does not know ends every
// pass there: that card and every card after it never send. Said once at
// start-up, at error priority, with the line to change.
void ReportUnknownMode(const Sender& sender, platform::SenderPlatform& platform, platform::Console& console) {
  for (const CardState& card : sender.cards) {
    if (SelectFrameVariant(card.iniMode)) continue;
    const std::string key = platform::WideToUtf8(card.szCardKey);
    const size_t after = sender.cards.size() - static_cast<size_t>(card.index) - 1;
    const std::string others = after == 0   ? ""
                               : after == 1 ? ", nor does card " + std::to_string(card.index + 1)
                                            : ", nor do cards " + std::to_string(card.index + 1) + " to " +
                                                  std::to_string(sender.cards.size() - 1);
    console.Error("BeaconCast: card " + std::to_string(card.index) + ": mode " +
                  DescribeKeyPlace(platform, sender.szConfiguration, L"Mode", card.szCardKey, card.iniMode) +
                  " is neither prp nor hsr; this card sends nothing" + others + ": write " + key + "=prp or " + key +
                  "=hsr (lower case) under [Mode] there");
    return;
  }
}

}  // namespace

Binding BindingFor(const char* serviceVariable) {
  return serviceVariable != nullptr && std::string_view(serviceVariable) == "1" ? Binding::kNamedDeviceOnly
                                                                                : Binding::kFirstDeviceFallback;
}

std::optional<int32_t> CardCountFromArgument(const char* argument) {
  return platform::ParseLeadingInt32InRange(argument);
}

StartUpResult StartUp(int argc, const char* const* argv, platform::SenderPlatform& platform,
                      platform::Console& console, Sender& sender) {
  if (argc < 2 || argv[1] == nullptr) {
    console.NarrowLine("BeaconCast: no card count given; usage: BeaconCast <card count>", "", platform::Priority::kError);
    return Stopped(platform, "no card count given");
  }
  const std::optional<int32_t> countGiven = CardCountFromArgument(argv[1]);
  if (!countGiven) {
    console.NarrowLine("BeaconCast: the card count is out of range: ", argv[1], platform::Priority::kError);
    return StartUpResult::kStop;
  }
  const int32_t count = *countGiven;
  if (count < 0) {
    console.NarrowLine("BeaconCast: the card count cannot be negative: ", std::to_string(count), platform::Priority::kError);
    return Stopped(platform, "the card count cannot be negative: " + std::to_string(count));
  }
  if (!CreateTable(count, sender)) {
    console.NarrowLine("BeaconCast: not enough memory for a card table of ", std::to_string(count) + " cards", platform::Priority::kError);
    return Stopped(platform, "not enough memory for a card table of " + std::to_string(count) + " cards");
  }

  // One sender at a time keeps a sequence file: a second one stops here,
  // before its trace and before any frame.
  for (CardState& card : sender.cards) {
    card.szSequenceNr = BuildSequencePath(platform, card.index);
    const int error = platform.ClaimProfile(card.szSequenceNr);
    const std::string file = platform::WideToUtf8(card.szSequenceNr);
    if (error == EWOULDBLOCK) {
      platform.ErrorLine("BeaconCast: another BeaconCast keeps " + file + "; this one stops (exit status " +
                         std::to_string(kExitAnotherSender) + ")");
      NotifyStopped(platform, "another BeaconCast keeps " + file);
      return StartUpResult::kRefused;
    }
    if (error != 0) {
      // A file system without locks, say: the sender runs all the same.
      card.lockNote = "cannot lock " + file + " (" + std::strerror(error) +
                      "); sending all the same, but a second BeaconCast might not be kept out of it";
      console.Warning("BeaconCast: " + card.lockNote);
    }
  }

  sender.szConfiguration = BuildConfigurationPath(platform);
  console.WideLine("szConfiguration:", sender.szConfiguration);

  for (CardState& card : sender.cards) {
    std::string recovery;
    const platform::ProfileNumber stored = ReadSequenceNr(platform, card.szSequenceNr, &recovery);
    card.SequenceNr = stored.value;
    if (!recovery.empty()) {
      // Said once, on standard error and in the status line; the trace on
      // standard output stays as it is.
      const std::string line = platform::WideToUtf8(card.szSequenceNr) + ": " + recovery;
      card.recoveryNote = line;
      platform.ErrorLine("BeaconCast: " + line);
      NotifyRecovery(platform, card, line);
    }
    // A file that gives the card no number to go on from is no silent 0:
    // said once on standard error, before any frame, beside the same trace.
    if (const std::string warning = DescribeSequenceRead(stored, card.szSequenceNr, card.index); !warning.empty()) {
      console.Warning("BeaconCast: " + warning);
    }
    console.WideLine("szSequenceNr[index]:", card.szSequenceNr);
    console.NarrowLine("SequenceNr[index]:", std::to_string(card.SequenceNr));

    card.szCardKey = L"PrpCard" + std::to_wstring(card.index);
    card.iniGUID = ReadCardGuid(platform, sender.szConfiguration, card.szCardKey);
    console.WideLine("iniGUID[index]:", card.iniGUID);
    card.iniMode = ReadCardMode(platform, sender.szConfiguration, card.szCardKey);
    console.WideLine("iniMode[index]:", card.iniMode);

    NotifyBinding(platform, card, sender.cards.size());
    ResolveCard(card, platform, console, sender.binding);
    if (!card.address.valid) {
      console.NarrowText("Invalid Selection (Try another device)\n", platform::Priority::kError);
      if (card.boundByFallback && sender.binding == Binding::kNamedDeviceOnly) {
        console.Error("BeaconCast: " + DescribeUnnamedDevice(card, platform, sender.szConfiguration));
      }
      return Stopped(platform, "Invalid Selection (Try another device): card " + std::to_string(card.index) + " (" +
                                   platform::WideToUtf8(card.szCardKey + L"=" + card.iniGUID) + ") " +
                                   WhyUnbound(card, sender.binding));
    }
    if (const std::string fallback = DescribeFallback(card); !fallback.empty()) console.Warning("BeaconCast: " + fallback);
    console.NarrowLine("", "");
  }
  ReportUnknownMode(sender, platform, console);
  NotifyReady(platform, sender.cards);
  return StartUpResult::kRun;
}

int RunBeaconCast(int argc, const char* const* argv, platform::SenderPlatform& platform, platform::Console& console,
                  Binding binding) {
  // Owned here for the life of the process, like everything start-up creates.
  static Sender beaconCast;
  beaconCast.binding = binding;
  switch (StartUp(argc, argv, platform, console, beaconCast)) {
    case StartUpResult::kStop:
      return 0;
    case StartUpResult::kRefused:
      return kExitAnotherSender;
    case StartUpResult::kRun:
      break;
  }
  RunTransmitCycle(beaconCast.cards, platform, console);
}

}  // namespace sender
