// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "sender/card_table.h"
#include "sender/service_notify.h"
#include "tests/sender/fake_platform.h"

namespace {

using sender::StartUp;
using sender::StartUpResult;
using sender_testing::CapturedConsole;
using sender_testing::FakePlatform;

constexpr wchar_t kConfig[] = L"/beacon/TandixConfiguration.ini";

class StartUpTest : public ::testing::Test {
 protected:
  StartUpTest() {
    fake.devices = {{"rpcap://c0"}, {"rpcap://c1"}};
    fake.adapters = {{"c0", {0x02, 0, 0, 0, 0, 0xC0}, "198.18.2.2", "0.0.0.0"},
                     {"c1", {0x02, 0, 0, 0, 0, 0xC1}, "198.18.1.2", "198.18.1.1"}};
    fake.arpTable[inet("198.18.1.1")] = {0x02, 0, 0, 0, 0, 0x01};
  }
  static uint32_t inet(const char* text) {
    uint32_t a, b, c, d;
    sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    return htonl((a << 24) | (b << 16) | (c << 8) | d);
  }
  StartUpResult Run(std::vector<const char*> args) {
    args.insert(args.begin(), "BeaconCast");
    return StartUp(static_cast<int>(args.size()), args.data(), fake, out.console(), state);
  }
  FakePlatform fake;
  CapturedConsole out;
  sender::Sender state;
};

TEST_F(StartUpTest, CountZeroWritesOnlyTheConfigurationPathAndReadsNothing) {
  for (const char* argument : {"0", "abc", "-0", ""}) {
    FakePlatform quiet;
    CapturedConsole console;
    sender::Sender s;
    const char* argv[] = {"BeaconCast", argument, "7"};
    EXPECT_EQ(StartUp(3, argv, quiet, console.console(), s), StartUpResult::kRun) << argument;
    EXPECT_EQ(console.text(), "szConfiguration:/beacon/TandixConfiguration.ini\n") << argument;
    EXPECT_TRUE(quiet.calls.empty()) << argument;
    EXPECT_TRUE(s.cards.empty());
  }
}

TEST_F(StartUpTest, CountTakesLeadingBlanksSignAndDigits) {
  for (const auto& [argument, count] : std::vector<std::pair<const char*, size_t>>{{"2x", 2}, {" 2", 2}, {"+1", 1}}) {
    FakePlatform f = fake;
    CapturedConsole console;
    sender::Sender s;
    const char* argv[] = {"BeaconCast", argument};
    EXPECT_EQ(StartUp(2, argv, f, console.console(), s), StartUpResult::kRun) << argument;
    EXPECT_EQ(s.cards.size(), count) << argument;
  }
}

TEST_F(StartUpTest, TwoBoundCardsTraceExactly) {
  fake.files[kConfig] = "[GUID]\nPrpCard0=c1\nPrpCard1=c0\n[Mode]\nPrpCard1=hsr\n";
  fake.files[L"/beacon/TandixSequenceNr0.ini"] = "[Other]\nx=1\n[SequenceNr]\nSeqNr=41\n";
  ASSERT_EQ(Run({"2"}), StartUpResult::kRun);
  EXPECT_EQ(out.text(),
            "szConfiguration:/beacon/TandixConfiguration.ini\n"
            "szSequenceNr[index]:/beacon/TandixSequenceNr0.ini\n"
            "SequenceNr[index]:41\n"
            "iniGUID[index]:c1\n"
            "iniMode[index]:prp\n"
            "pcapGUID:rpcap://c0\nsGUID[index]:c0\ncmpGUID[index]:c0\n"
            "pcapGUID:rpcap://c1\nsGUID[index]:c1\ncmpGUID[index]:c1\n"
            "\n"
            "szSequenceNr[index]:/beacon/TandixSequenceNr1.ini\n"
            "SequenceNr[index]:0\n"
            "iniGUID[index]:c0\n"
            "iniMode[index]:hsr\n"
            "pcapGUID:rpcap://c0\nsGUID[index]:c0\ncmpGUID[index]:c0\n"
            "SendARP Failed. No default gateway\n"
            "\n");
  ASSERT_EQ(state.cards.size(), 2u);
  EXPECT_EQ(state.cards[0].pcapDevice->name, "rpcap://c1");
  EXPECT_EQ(state.cards[0].address.ownMac, (platform::MacAddress{0x02, 0, 0, 0, 0, 0xC1}));
  EXPECT_EQ(state.cards[0].address.gatewayMac, (platform::MacAddress{0x02, 0, 0, 0, 0, 0x01}));
  EXPECT_EQ(state.cards[1].pcapDevice->name, "rpcap://c0");
  EXPECT_EQ(state.cards[1].SequenceNr, 0);
  // Card by card: sequence number, GUID, mode; nothing written.
  EXPECT_EQ(fake.calls[0], "read /beacon/TandixSequenceNr0.ini [SequenceNr] SeqNr");
  EXPECT_EQ(fake.calls[1], "read /beacon/TandixConfiguration.ini [GUID] PrpCard0");
  EXPECT_EQ(fake.calls[2], "read /beacon/TandixConfiguration.ini [Mode] PrpCard0");
  for (const auto& call : fake.calls) EXPECT_EQ(call.rfind("write", 0), std::string::npos) << call;
}

// A second sender that would keep a sequence file another one holds stops
// before its trace, its reads and any frame: one line on standard error,
// the reason as the status line, an exit status of its own.
TEST_F(StartUpTest, AnotherSendersFileStopsTheStartUpBeforeAnything) {
  fake.claimError = EWOULDBLOCK;
  EXPECT_EQ(Run({"2"}), StartUpResult::kRefused);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(fake.claims, std::vector<std::string>{"/beacon/TandixSequenceNr0.ini"});
  EXPECT_EQ(fake.errorLines, std::vector<std::string>{"BeaconCast: another BeaconCast keeps "
                                                      "/beacon/TandixSequenceNr0.ini; this one stops (exit status 3)"});
  ASSERT_FALSE(fake.notifications.empty());
  EXPECT_EQ(fake.notifications.back().state, "STATUS=Stopped: another BeaconCast keeps /beacon/TandixSequenceNr0.ini");
}

// A sequence file that cannot be locked for any other reason (a file system
// without locks, a directory the sender may not read): the sender runs on
// and says so, once on standard error at warning priority and in the status
// line from the moment it is ready until it restarts; the trace stays as it
// is and only that card's file is named.
TEST_F(StartUpTest, AFileThatCannotBeLockedIsAWarningAndTheSenderRunsOn) {
  fake.files[kConfig] = "[GUID]\nPrpCard0=c0\nPrpCard1=c1\n";
  fake.files[L"/beacon/TandixSequenceNr1.ini"] = "[SequenceNr]\nSeqNr=41\n";
  for (const int error : {ENOLCK, EACCES}) {
    SCOPED_TRACE(std::strerror(error));
    const auto start = [&](FakePlatform& platform, CapturedConsole& console, sender::Sender& s) {
      const char* argv[] = {"BeaconCast", "2"};
      return StartUp(2, argv, platform, console.console(), s);
    };
    FakePlatform unlockable = fake, locked = fake;
    unlockable.claimError = error;
    unlockable.claimErrorFile = L"/beacon/TandixSequenceNr1.ini";
    CapturedConsole journal(true), plain(true);
    sender::Sender s, t;
    ASSERT_EQ(start(unlockable, journal, s), StartUpResult::kRun);
    ASSERT_EQ(start(locked, plain, t), StartUpResult::kRun);

    const std::string note = std::string("cannot lock /beacon/TandixSequenceNr1.ini (") + std::strerror(error) +
                             "); sending all the same, but a second BeaconCast might not be kept out of it";
    EXPECT_EQ(journal.errText(), "<4>BeaconCast: " + note + "\n");
    EXPECT_EQ(journal.text(), plain.text());
    EXPECT_TRUE(unlockable.errorLines.empty());
    EXPECT_EQ(unlockable.claims, locked.claims);
    const std::string& ready = unlockable.notifications.back().state;
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=2 cards bound; sending; ", 0), 0u) << ready;
    EXPECT_NE(ready.find("; card 1: " + note), std::string::npos) << ready;
    EXPECT_EQ(ready.find("card 0"), std::string::npos) << ready;
    const std::string pass = sender::DescribePass(s.cards, {2, nullptr}, 7, std::chrono::milliseconds(1));
    EXPECT_NE(pass.find("; card 1: " + note), std::string::npos) << pass;
    EXPECT_EQ(sender::DescribePass(t.cards, {2, nullptr}, 7, std::chrono::milliseconds(1)).find("cannot lock"),
              std::string::npos);
  }
}

// What the repair of a sequence file did is said once on standard error and
// once as the status line; the trace on standard output stays as defined.
TEST_F(StartUpTest, TheRepairIsSaidOnStandardErrorAndInTheStatusNotInTheTrace) {
  fake.files[L"/beacon/TandixSequenceNr0.ini"] = "[SequenceNr]\nSeqNr=41\n";
  FakePlatform quiet = fake;
  fake.tidyNote = "completed the write a cut interrupted: SeqNr=41";
  ASSERT_EQ(Run({"1"}), StartUpResult::kRun);
  sender::Sender s;
  CapturedConsole console;
  const char* argv[] = {"BeaconCast", "1"};
  ASSERT_EQ(StartUp(2, argv, quiet, console.console(), s), StartUpResult::kRun);
  EXPECT_EQ(out.text(), console.text());
  EXPECT_TRUE(quiet.errorLines.empty());
  const std::string line = "/beacon/TandixSequenceNr0.ini: completed the write a cut interrupted: SeqNr=41";
  EXPECT_EQ(fake.errorLines, std::vector<std::string>{"BeaconCast: " + line});
  size_t said = 0;
  for (const auto& n : fake.notifications) said += n.state == "STATUS=card 0: " + line;
  EXPECT_EQ(said, 1u);
  // The binding that follows does not wipe it: the status line keeps it
  // from the moment the sender is ready until it restarts.
  const std::string& ready = fake.notifications.back().state;
  EXPECT_EQ(ready.rfind("READY=1\nSTATUS=1 cards bound; sending; ", 0), 0u) << ready;
  EXPECT_NE(ready.find("; card 0: " + line), std::string::npos) << ready;
}

TEST_F(StartUpTest, SettingsFallBackToTheirDefaults) {
  fake.devices = {{"rpcap://c0"}};
  fake.adapters.resize(1);
  const std::string longGuid(300, 'g');
  fake.files[kConfig] = "[GUID]\nPrpCard1=\nPrpCard2=" + longGuid + "\nPrpCard10=ten\n[Mode]\nPrpCard1=\n";
  ASSERT_EQ(Run({"11"}), StartUpResult::kRun);
  EXPECT_EQ(state.cards[0].iniGUID, L"Null");
  EXPECT_EQ(state.cards[0].iniMode, L"prp");
  EXPECT_EQ(state.cards[1].iniGUID, L"");
  EXPECT_EQ(state.cards[1].iniMode, L"");
  EXPECT_EQ(state.cards[2].iniGUID, std::wstring(259, L'g'));
  EXPECT_EQ(state.cards[10].iniGUID, L"ten");
  EXPECT_EQ(state.cards[10].szCardKey, L"PrpCard10");
  EXPECT_EQ(state.cards[10].szSequenceNr, L"/beacon/TandixSequenceNr10.ini");
}

TEST_F(StartUpTest, TheRootDirectoryGivesADoubledSeparator) {
  fake.directory = L"/";
  ASSERT_EQ(Run({"1"}), StartUpResult::kRun);
  EXPECT_EQ(state.szConfiguration, L"//TandixConfiguration.ini");
  EXPECT_EQ(state.cards[0].szSequenceNr, L"//TandixSequenceNr0.ini");
}

TEST_F(StartUpTest, TheFirstUnboundCardStopsBeforeLaterCardsAreRead) {
  fake.adapters.erase(fake.adapters.begin());  // c0 has no adapter
  fake.devices = {{"rpcap://c1"}, {"rpcap://c0"}};
  fake.files[kConfig] = "[GUID]\nPrpCard0=c1\nPrpCard1=c0\n";
  EXPECT_EQ(Run({"3"}), StartUpResult::kStop);
  const std::string text = out.text();
  EXPECT_NE(text.find("iniMode[index]:prp\npcapGUID:rpcap://c1\nsGUID[index]:c1\ncmpGUID[index]:c1\n"
                      "pcapGUID:rpcap://c0\nsGUID[index]:c0\ncmpGUID[index]:c0\n"
                      "Invalid Selection (Try another device)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 39), "Invalid Selection (Try another device)\n");
  for (const auto& call : fake.calls) {
    EXPECT_EQ(call.find("TandixSequenceNr2"), std::string::npos) << call;
    EXPECT_EQ(call.find("PrpCard2"), std::string::npos) << call;
    EXPECT_EQ(call.rfind("write", 0), std::string::npos) << call;
  }
}

TEST_F(StartUpTest, UnusableCountsStopWithOneLineAndTouchNoFile) {
  const struct {
    std::vector<const char*> args;
    const char* line;
  } cases[] = {
      {{}, "BeaconCast: no card count given; usage: BeaconCast <card count>\n"},
      {{"-1"}, "BeaconCast: the card count cannot be negative: -1\n"},
      {{"-2147483648"}, "BeaconCast: the card count cannot be negative: -2147483648\n"},
      // Beyond 32 bits: the argument as given, not the clamped number.
      {{"2147483648"}, "BeaconCast: the card count is out of range: 2147483648\n"},
      {{"-2147483649"}, "BeaconCast: the card count is out of range: -2147483649\n"},
      {{" +99999999999999999999x", "1"}, "BeaconCast: the card count is out of range:  +99999999999999999999x\n"},
      {{"2147483647"}, "BeaconCast: not enough memory for a card table of 2147483647 cards\n"},
  };
  for (const auto& c : cases) {
    FakePlatform f;
    CapturedConsole console;
    sender::Sender s;
    std::vector<const char*> argv = c.args;
    argv.insert(argv.begin(), "BeaconCast");
    EXPECT_EQ(StartUp(static_cast<int>(argv.size()), argv.data(), f, console.console(), s), StartUpResult::kStop);
    EXPECT_EQ(console.text(), c.line);
    EXPECT_TRUE(f.calls.empty());
  }
}

}  // namespace
