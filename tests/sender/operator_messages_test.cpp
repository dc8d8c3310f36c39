// SPDX-License-Identifier: Apache-2.0
// What the operator hears besides the start-up trace: a card bound to the
// first device by fallback is named on standard error and in the status
// line, and under systemd each problem line carries its journal priority,
// while the trace on standard output stays as it is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sender/card_table.h"
#include "sender/service_notify.h"
#include "sender/transmit_cycle.h"
#include "tests/sender/fake_platform.h"

namespace {

using sender::StartUpResult;
using sender_testing::CapturedConsole;
using sender_testing::CyclePlatform;
using sender_testing::StopCycle;

constexpr wchar_t kConfig[] = L"/beacon/TandixConfiguration.ini";

// Two devices with adapters; c1's gateway answers ARP, c0 has none.
void TwoDevices(sender_testing::FakePlatform& fake) {
  fake.devices = {{"rpcap://c0"}, {"rpcap://c1"}};
  fake.adapters = {{"c0", {0x02, 0, 0, 0, 0, 0xC0}, "198.18.2.2", "0.0.0.0"},
                   {"c1", {0x02, 0, 0, 0, 0, 0xC1}, "198.18.1.2", "198.18.1.1"}};
  fake.arpTable[htonl(0xC6120101)] = {0x02, 0, 0, 0, 0, 0x01};
}

StartUpResult StartUp(sender_testing::FakePlatform& fake, CapturedConsole& out, sender::Sender& state,
                      const char* count) {
  const char* args[] = {"BeaconCast", count};
  return sender::StartUp(2, args, fake, out.console(), state);
}

std::string ReadyStatus(const sender_testing::FakePlatform& fake) {
  for (const auto& n : fake.notifications) {
    if (n.state.rfind("READY=1\nSTATUS=", 0) == 0) return n.state.substr(15);
  }
  return "(not ready)";
}

TEST(FallbackBinding, IsNamedOnStandardErrorAndInTheStatusLineButNotInTheTrace) {
  const struct {
    const char* configuration;
    const char* warning;  // standard error; empty when card 1 is bound by its GUID
  } cases[] = {
      {"[GUID]\nPrpCard0=c1\nPrpCard1=eht2\n", "BeaconCast: card 1: \"eht2\" matches no device; sending on c0\n"},
      {"[GUID]\nPrpCard0=c1\n", "BeaconCast: card 1: no GUID configured; sending on c0\n"},
      {"[GUID]\nPrpCard0=c1\nPrpCard1=\n", "BeaconCast: card 1: no GUID configured; sending on c0\n"},
      {"[GUID]\nPrpCard0=c1\nPrpCard1={c0}\n", "BeaconCast: card 1: \"{c0}\" matches no device; sending on c0\n"},
      {"[GUID]\nPrpCard0=c1\nPrpCard1=C0\n", "BeaconCast: card 1: \"C0\" matches no device; sending on c0\n"},
      {"[GUID]\nPrpCard0=c1\nPrpCard1=c0\n", ""},
  };
  std::string trace;  // the same for every case but the GUID line
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configuration);
    CyclePlatform fake;
    TwoDevices(fake);
    fake.files[kConfig] = c.configuration;
    CapturedConsole out;
    sender::Sender state;
    ASSERT_EQ(StartUp(fake, out, state, "2"), StartUpResult::kRun);
    EXPECT_EQ(out.errText(), c.warning);
    EXPECT_EQ(out.text().find("BeaconCast:"), std::string::npos) << out.text();
    EXPECT_EQ(state.cards[1].pcapDevice->name, "rpcap://c0");

    const std::string problem = *c.warning ? std::string(c.warning).substr(12, strlen(c.warning) - 13) : "";
    EXPECT_EQ(ReadyStatus(fake), "2 cards bound; sending" + (problem.empty() ? "" : "; " + problem));
    fake.passesLeft = 1;
    EXPECT_THROW(sender::RunTransmitCycle(state.cards, fake, out.console()), StopCycle);
    const std::string& last = fake.notifications.back().state;
    EXPECT_NE(last.find("STATUS=2 of 2 cards sending; pass 1 took "), std::string::npos) << last;
    EXPECT_EQ(last.find(" ms; " + problem) != std::string::npos, !problem.empty()) << last;
    EXPECT_EQ(last.find("card 1") != std::string::npos, !problem.empty()) << last;

    std::string text = out.text();
    text.erase(text.find("iniGUID[index]:", text.find("iniGUID[index]:") + 1));
    if (trace.empty()) trace = text.substr(text.find("iniMode"));
    EXPECT_EQ(text.substr(text.find("iniMode")), trace);
  }
}

// With standard output and standard error in the journal, the problems carry
// their priority; everything else, the start-up trace and the gateway that
// does not answer ARP included, stays at the stream's priority (info).
TEST(JournalPriority, ProblemLinesCarryTheirPriorityOnlyInTheJournal) {
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal" : "terminal");
    const std::string error = journal ? "<3>" : "";
    const std::string warning = journal ? "<4>" : "";

    CyclePlatform fake;
    TwoDevices(fake);
    fake.files[kConfig] = "[GUID]\nPrpCard0=eht2\nPrpCard1=c1\nPrpCard2=c2\n";
    fake.devices.push_back({"rpcap://c2"});  // no adapter behind it
    CapturedConsole out(journal);
    sender::Sender state;
    ASSERT_EQ(StartUp(fake, out, state, "3"), StartUpResult::kStop);
    const std::string startUp = out.text();
    EXPECT_NE(startUp.find("\nSendARP Failed. No default gateway\n\n"), std::string::npos) << startUp;
    const std::string stop = "cmpGUID[index]:c2\n" + error + "Invalid Selection (Try another device)\n";
    EXPECT_EQ(startUp.substr(startUp.size() - stop.size()), stop);
    EXPECT_EQ(out.errText(), warning + "BeaconCast: card 0: \"eht2\" matches no device; sending on c0\n");

    CapturedConsole cycleOut(journal);
    CyclePlatform cycle;
    platform::CaptureDeviceList devices = {{"rpcap://c0"}};
    std::vector<sender::CardState> cards(1);
    cards[0].iniMode = L"prp";
    cards[0].szSequenceNr = L"/b/TandixSequenceNr0.ini";
    cards[0].pcapDevice = &devices[0];
    cycle.unopenable["rpcap://c0"] = "c0: No such device exists";
    cycle.writesFail = true;
    cycle.writeErrno = EACCES;
    cycle.passesLeft = 2;
    EXPECT_THROW(sender::RunTransmitCycle(cards, cycle, cycleOut.console()), StopCycle);
    EXPECT_EQ(cycleOut.text(), error + "Cannot open rpcap://c0: c0: No such device exists\n" + error +
                                   "Cannot write /b/TandixSequenceNr0.ini: Permission denied\n");

    CapturedConsole countOut(journal);
    sender::Sender none;
    EXPECT_EQ(StartUp(fake, countOut, none, "-1"), StartUpResult::kStop);
    EXPECT_EQ(countOut.text(), error + "BeaconCast: the card count cannot be negative: -1\n");
  }
}

TEST(JournalStream, IsRecognisedByDeviceAndInodeOfTheStream) {
  const struct {
    const char* value;
    bool matches;  // against device 2049, inode 131074
  } cases[] = {
      {"2049:131074", true},   {"2049:131075", false}, {"2050:131074", false}, {"2049:131074x", false},
      {"2049", false},         {"", false},            {"x:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::MatchesJournalStream(c.value, 2049, 131074), c.matches) << c.value;
  EXPECT_FALSE(platform::MatchesJournalStream(nullptr, 2049, 131074));

  // A real stream: the file named by JOURNAL_STREAM is one, another is not.
  FILE* named = tmpfile();
  FILE* other = tmpfile();
  ASSERT_NE(named, nullptr);
  ASSERT_NE(other, nullptr);
  struct stat status {};
  ASSERT_EQ(fstat(fileno(named), &status), 0);
  const std::string value = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const char* saved = getenv("JOURNAL_STREAM");
  const std::string savedValue = saved != nullptr ? saved : "";
  setenv("JOURNAL_STREAM", value.c_str(), 1);
  EXPECT_TRUE(platform::IsJournalStream(named));
  EXPECT_FALSE(platform::IsJournalStream(other));
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(platform::IsJournalStream(named));
  if (saved != nullptr) setenv("JOURNAL_STREAM", savedValue.c_str(), 1);
  fclose(named);
  fclose(other);
}

// As a service, a card whose GUID selects no device is not bound to the
// first device: start-up ends with the orderly stop for a card that cannot
// be bound, before anything leaves on a device (no ARP request, no frame),
// and says at error priority where the card's key is and what to write.
// The trace on standard output is the console program's, up to the stop.
TEST(ServiceBinding, ACardThatNamesNoDeviceStopsStartUpWithItsLine) {
  const std::string advice =
      "; as a service BeaconCast sends only on the device a card names: write PrpCard1=<interface> under [GUID] "
      "there (the interfaces: ip link)\n";
  const struct {
    const char* configuration;
    std::string error;   // standard error; empty when card 1 is bound by its GUID
    const char* status;  // why, in the status line
  } cases[] = {
      {"[GUID]\nPrpCard0=c1\nPrpCard1=eht2\n",
       "<3>BeaconCast: card 1: \"eht2\" matches no device (/beacon/TandixConfiguration.ini line 3: "
       "PrpCard1=\"eht2\")" + advice,
       "(PrpCard1=eht2) names no device (\"eht2\" matches no device)"},
      {"; the cards\n[GUID]\nPrpCard0=c1\n\n[Mode]\nPrpCard1=prp\n",
       "<3>BeaconCast: card 1: no GUID configured (/beacon/TandixConfiguration.ini has no PrpCard1 under [GUID])" +
           advice,
       "(PrpCard1=Null) names no device (no GUID configured)"},
      {"[GUID]\r\nPrpCard0=c1\r\n prpcard1 = \r\n",
       "<3>BeaconCast: card 1: no GUID configured (/beacon/TandixConfiguration.ini line 3: PrpCard1=\"\")" + advice,
       "(PrpCard1=) names no device (no GUID configured)"},
      {"[GUID]\nPrpCard0=c1\nPrpCard1=Null\n",
       "<3>BeaconCast: card 1: no GUID configured (/beacon/TandixConfiguration.ini line 3: PrpCard1=\"Null\")" +
           advice,
       "(PrpCard1=Null) names no device (no GUID configured)"},
      {"[GUID]\nPrpCard0=c1\nPrpCard1=c0\n", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configuration);
    sender_testing::FakePlatform console;
    TwoDevices(console);
    console.files[kConfig] = c.configuration;
    CapturedConsole consoleOut(true);
    sender::Sender consoleState;
    ASSERT_EQ(StartUp(console, consoleOut, consoleState, "2"), StartUpResult::kRun);

    sender_testing::FakePlatform service;
    TwoDevices(service);
    service.files[kConfig] = c.configuration;
    CapturedConsole out(true);
    sender::Sender state;
    state.binding = sender::Binding::kNamedDeviceOnly;
    const StartUpResult result = StartUp(service, out, state, "2");
    EXPECT_EQ(out.errText(), c.error);
    if (c.status == nullptr) {
      EXPECT_EQ(result, StartUpResult::kRun);
      EXPECT_EQ(out.text(), consoleOut.text());
      continue;
    }
    EXPECT_EQ(result, StartUpResult::kStop);
    // Card 1's walk as in the console program, then the stop.
    const std::string walked = consoleOut.text().substr(0, consoleOut.text().rfind("cmpGUID[index]:c1\n") + 18);
    EXPECT_EQ(out.text(), walked + "<3>Invalid Selection (Try another device)\n");
    // Card 0 asked its gateway; nothing was asked for card 1, nothing sent.
    EXPECT_EQ(std::count(service.calls.begin(), service.calls.end(), "arp"), 1);
    EXPECT_EQ(service.calls.back(), "list devices");
    EXPECT_TRUE(service.sent.empty());
    ASSERT_FALSE(service.notifications.empty());
    EXPECT_EQ(service.notifications.back().state,
              std::string("STATUS=Stopped: Invalid Selection (Try another device): card 1 ") + c.status +
                  ", and the service sends only on a named one");
    for (const auto& n : service.notifications) EXPECT_EQ(n.state.find("READY=1"), std::string::npos) << n.state;
  }
}

TEST(ServiceBinding, OnlyTheServicesOwnValueSelectsIt) {
  const struct {
    const char* value;
    sender::Binding binding;
  } cases[] = {{"1", sender::Binding::kNamedDeviceOnly},
               {nullptr, sender::Binding::kFirstDeviceFallback},
               {"", sender::Binding::kFirstDeviceFallback},
               {"0", sender::Binding::kFirstDeviceFallback}};
  for (const auto& c : cases) EXPECT_EQ(sender::BindingFor(c.value), c.binding) << (c.value ? c.value : "unset");
}

// A mode the transmit cycle does not know ends every pass at its card: said
// once at start-up, at error priority, with the line to change and the cards
// it silences; the trace and what is sent stay as they were.
TEST(UnknownMode, IsSaidOnceAtErrorPriorityWithItsLine) {
  const std::string config = "[GUID]\nPrpCard0=c0\nPrpCard1=c1\nPrpCard2=c0\n[Mode]\n";
  const struct {
    std::string modes;
    std::string error;
    size_t sent;  // frames in one pass
  } cases[] = {
      {"PrpCard0=prp\nPrpCard1=HSR\nPrpCard2=pr\n",
       "<3>BeaconCast: card 1: mode /beacon/TandixConfiguration.ini line 7: PrpCard1=\"HSR\" is neither prp nor hsr; "
       "this card sends nothing, nor does card 2: write PrpCard1=prp or PrpCard1=hsr (lower case) under [Mode] there\n",
       1},
      {"PrpCard0=pr\n",
       "<3>BeaconCast: card 0: mode /beacon/TandixConfiguration.ini line 6: PrpCard0=\"pr\" is neither prp nor hsr; "
       "this card sends nothing, nor do cards 1 to 2: write PrpCard0=prp or PrpCard0=hsr (lower case) under [Mode] "
       "there\n",
       0},
      {"PrpCard2=\n",
       "<3>BeaconCast: card 2: mode /beacon/TandixConfiguration.ini line 6: PrpCard2=\"\" is neither prp nor hsr; "
       "this card sends nothing: write PrpCard2=prp or PrpCard2=hsr (lower case) under [Mode] there\n",
       2},
      {"PrpCard1=hsr\n", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes);
    CyclePlatform fake;
    TwoDevices(fake);
    fake.files[kConfig] = config + c.modes;
    CapturedConsole out(true);
    sender::Sender state;
    ASSERT_EQ(StartUp(fake, out, state, "3"), StartUpResult::kRun);
    EXPECT_EQ(out.errText(), c.error);
    EXPECT_EQ(out.text().find("BeaconCast"), std::string::npos) << out.text();
    fake.passesLeft = 2;
    EXPECT_THROW(sender::RunTransmitCycle(state.cards, fake, out.console()), StopCycle);
    EXPECT_EQ(fake.sent.size(), 2 * c.sent);
    EXPECT_EQ(out.errText(), c.error);
  }
}

// A device that may not be opened for want of the right to send: the
// library's reason stays in the trace, once per card, and what gives that
// right is said once at error priority, however many cards meet it.
TEST(OpenDenied, NamesTheCapabilityOnce) {
  const struct {
    int openErrno;
    std::string error;
  } cases[] = {
      {EPERM,
       "<3>BeaconCast: cannot send on rpcap://c0 (socket: Operation not permitted): sending needs the capability "
       "CAP_NET_RAW, which the service has (systemctl start beaconcast); or run BeaconCast as root\n"},
      {0, ""},
  };
  for (const auto& c : cases) {
    CyclePlatform cycle;
    platform::CaptureDeviceList devices = {{"rpcap://c0"}, {"rpcap://c1"}};
    std::vector<sender::CardState> cards(2);
    for (size_t i = 0; i < cards.size(); ++i) {
      cards[i].iniMode = L"prp";
      cards[i].szSequenceNr = L"/b/TandixSequenceNr" + std::to_wstring(i) + L".ini";
      cards[i].pcapDevice = &devices[i];
      cycle.unopenable[devices[i].name] = "socket: Operation not permitted";
    }
    cycle.openErrno = c.openErrno;
    cycle.passesLeft = 3;
    CapturedConsole out(true);
    EXPECT_THROW(sender::RunTransmitCycle(cards, cycle, out.console()), StopCycle);
    EXPECT_EQ(out.text(),
              "<3>Cannot open rpcap://c0: socket: Operation not permitted\n"
              "<3>Cannot open rpcap://c1: socket: Operation not permitted\n");
    EXPECT_EQ(out.errText(), c.error);
  }
}

}  // namespace
