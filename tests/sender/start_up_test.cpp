// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "sender/card_table.h"
#include "sender/service_notify.h"
#include "sender/transmit_cycle.h"
#include "tests/platform/store/ini_forms.h"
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

// Each form an operator's editor or tool may leave the sequence file in:
// the card goes on from its number without a word on standard error, and
// its next frame's write-back changes only the digits.
TEST_F(StartUpTest, EveryFormOfTheSequenceFileGoesOnFromItsNumber) {
  constexpr wchar_t kFile[] = L"/beacon/TandixSequenceNr0.ini";
  fake.files[kConfig] = "[GUID]\nPrpCard0=c0\n";
  for (const ini_forms::Form& form : ini_forms::Forms()) {
    SCOPED_TRACE(form.name);
    FakePlatform f = fake;
    f.files[kFile] = ini_forms::SequenceFile(form, 2600);
    CapturedConsole console(true);
    sender::Sender s;
    const char* argv[] = {"BeaconCast", "1"};
    ASSERT_EQ(StartUp(2, argv, f, console.console(), s), StartUpResult::kRun);
    EXPECT_NE(console.text().find("SequenceNr[index]:2600\n"), std::string::npos) << console.text();
    EXPECT_EQ(console.errText(), "");
    sender::RunTransmitPass(s.cards, f, console.console(), nullptr);
    EXPECT_EQ(f.files[kFile], ini_forms::SequenceFile(form, 2601));
  }
}

// A sequence file that gives its card no number to go on from is said once
// on standard error, at warning priority, before any frame: the file, what
// it holds and the number the card starts from, which stays what it was
// (0 without digits, the nearer limit beyond 32 bits). A missing file is the
// first start and says nothing. The trace stays as it is.
TEST_F(StartUpTest, AFileWithoutANumberIsSaidBeforeAnyFrame) {
  const std::string seq = "[SequenceNr]\nSeqNr=";
  const struct {
    const char* name;
    std::optional<std::string> content;  // nothing: no such file
    int32_t start;
    std::string said;  // after the file's path
  } cases[] = {
      {"missing file", std::nullopt, 0, ""},
      {"a number", seq + "17\n", 17, ""},
      {"empty file", "", 0, ": holds no [SequenceNr] section; card 1 starts from 0"},
      {"another section", "[Sequence]\nSeqNr=5\n", 0, ": holds no [SequenceNr] section; card 1 starts from 0"},
      {"another key", "[SequenceNr]\nSeqNo=5\n", 0, ": holds no SeqNr in its [SequenceNr] section; card 1 starts from 0"},
      {"letters", seq + "abc\n", 0, ": SeqNr holds no number: \"abc\"; card 1 starts from 0"},
      {"empty value", seq + "\n", 0, ": SeqNr is empty; card 1 starts from 0"},
      {"empty quotes", seq + "\"\"\n", 0, ": SeqNr is empty; card 1 starts from 0"},
      {"a long value with a control character", seq + "x\x01" + std::string(60, 'y') + "\n", 0,
       ": SeqNr holds no number: \"x?" + std::string(38, 'y') + "...\"; card 1 starts from 0"},
      {"beyond 32 bits", seq + "99999999999\n", 2147483647,
       ": SeqNr \"99999999999\" lies beyond the 32-bit range and reads as 2147483647; card 1 starts from 2147483647"},
      {"beyond 32 bits below", seq + "-2147483649\n", -2147483647 - 1,
       ": SeqNr \"-2147483649\" lies beyond the 32-bit range and reads as -2147483648; card 1 starts from "
       "-2147483648"},
      // UTF-16 without BOM holding a character beyond U+00FF is read as
      // UTF-8, where it has no section: said, not silent.
      {"UTF-16LE without BOM and a euro sign", ini_forms::Utf16Le(L"; \u20ac\n[SequenceNr]\nSeqNr=5\n"), 0,
       ": holds no [SequenceNr] section; card 1 starts from 0"},
  };
  constexpr wchar_t kFile[] = L"/beacon/TandixSequenceNr1.ini";
  fake.files[kConfig] = "[GUID]\nPrpCard0=c0\nPrpCard1=c1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform f = fake;
    f.files[L"/beacon/TandixSequenceNr0.ini"] = seq + "41\n";
    if (c.content) f.files[kFile] = *c.content;
    CapturedConsole console(true);
    sender::Sender s;
    const char* argv[] = {"BeaconCast", "2"};
    ASSERT_EQ(StartUp(2, argv, f, console.console(), s), StartUpResult::kRun);
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(console.errText(), c.said.empty() ? "" : "<4>BeaconCast: /beacon/TandixSequenceNr1.ini" + c.said + "\n");
    EXPECT_EQ(s.cards[0].SequenceNr, 41);
    EXPECT_EQ(s.cards[1].SequenceNr, c.start);
    // The trace is that of a file holding the number the card starts from.
    FakePlatform plain = fake;
    plain.files[L"/beacon/TandixSequenceNr0.ini"] = seq + "41\n";
    plain.files[kFile] = seq + std::to_string(c.start) + "\n";
    CapturedConsole plainConsole(true);
    sender::Sender p;
    ASSERT_EQ(StartUp(2, argv, plain, plainConsole.console(), p), StartUpResult::kRun);
    EXPECT_EQ(console.text(), plainConsole.text());
  }
}

// A file there that cannot be read says why.
TEST_F(StartUpTest, AnUnreadableFileIsSaidWithItsReason) {
  fake.files[kConfig] = "[GUID]\nPrpCard0=c0\n";
  fake.unreadable[L"/beacon/TandixSequenceNr0.ini"] = "Permission denied";
  CapturedConsole console(true);
  const char* argv[] = {"BeaconCast", "1"};
  ASSERT_EQ(StartUp(2, argv, fake, console.console(), state), StartUpResult::kRun);
  EXPECT_EQ(console.errText(),
            "<4>BeaconCast: /beacon/TandixSequenceNr0.ini: cannot be read (Permission denied); card 0 starts from 0\n");
  EXPECT_EQ(state.cards[0].SequenceNr, 0);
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
