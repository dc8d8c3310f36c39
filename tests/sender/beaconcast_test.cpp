// SPDX-License-Identifier: Apache-2.0
// BeaconCast end to end in a test-bed namespace: the start-up trace, the
// binding of cards to devices and adapters, and the frames captured on the
// far end of each card.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/platform/store/ini_forms.h"
#include "tests/support/eventually.h"
#include "tests/support/frame_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using namespace std::chrono_literals;
using testing_support::BinaryPath;
using testing_support::Eventually;
using testing_support::kHangLimit;
using testing_support::CapturedFrame;
using testing_support::FrameCapture;
using testing_support::FrameSequence;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::TestBed;

class BeaconCastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
    bed = std::make_unique<TestBed>();
  }

  void Write(const std::string& name, const std::string& content) { std::ofstream(dir + "/" + name) << content; }
  std::string Read(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return stat((dir + "/" + name).c_str(), &st) == 0;
  }
  // The sender in the host namespace, in the test's directory.
  ProcessOptions InBed(bool outputUnread = false) {
    ProcessOptions options;
    options.outputUnread = outputUnread;
    options.netns = bed->host();
    options.workingDirectory = dir;
    return options;
  }
  std::unique_ptr<Process> Start(const std::string& count, bool outputUnread = false) {
    return std::make_unique<Process>(std::vector<std::string>{BinaryPath("BeaconCast"), count}, InBed(outputUnread));
  }
  static std::string Seq(int n) { return "[SequenceNr]\nSeqNr=" + std::to_string(n) + "\n"; }

  std::unique_ptr<TestBed> bed;
  testing_support::TempDir temp;
  const std::string& dir = temp.path();
};

// Without cards the sender reads no file and writes none, and runs on.
TEST(BeaconCast, CountZeroTracesThePathAndTouchesNoFile) {
  for (const char* count : {"0", "abc"}) {
    testing_support::TempDir dir;
    ProcessOptions options;
    options.workingDirectory = dir.path();
    Process sender({BinaryPath("BeaconCast"), count}, options);
    const std::string trace = "szConfiguration:" + dir.path() + "/TandixConfiguration.ini\n";
    ASSERT_TRUE(sender.WaitForOutput(trace, kHangLimit)) << sender.Output();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sender.Running());
    const auto result = sender.Stop(SIGTERM);
    EXPECT_EQ(result.out, trace);
    EXPECT_EQ(testing_support::Shell("test -z \"$(ls -A " + dir.path() + ")\""), 0);
  }
}

TEST_F(BeaconCastTest, StartUpTraceBindsEachCardByItsGuid) {
  bed->AddCard("c0");
  bed->AddCard("c1", true);
  Write("TandixConfiguration.ini", "[GUID]\nPrpCard0=c1\nPrpCard1=c0\n");
  auto sender = Start("2");
  ASSERT_TRUE(sender->WaitForOutput("SendARP Failed. No default gateway\n\n", kHangLimit)) << sender->Output();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sender->Running());
  const auto result = sender->Stop(SIGTERM);
  EXPECT_EQ(result.out,
            "szConfiguration:" + dir + "/TandixConfiguration.ini\n"
            "szSequenceNr[index]:" + dir + "/TandixSequenceNr0.ini\n"
            "SequenceNr[index]:0\n"
            "iniGUID[index]:c1\n"
            "iniMode[index]:prp\n"
            "pcapGUID:rpcap://c0\nsGUID[index]:c0\ncmpGUID[index]:c0\n"
            "pcapGUID:rpcap://c1\nsGUID[index]:c1\ncmpGUID[index]:c1\n"
            "\n"
            "szSequenceNr[index]:" + dir + "/TandixSequenceNr1.ini\n"
            "SequenceNr[index]:0\n"
            "iniGUID[index]:c0\n"
            "iniMode[index]:prp\n"
            "pcapGUID:rpcap://c0\nsGUID[index]:c0\ncmpGUID[index]:c0\n"
            "SendARP Failed. No default gateway\n"
            "\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(BeaconCastTest, ADeviceWithoutAdapterStopsBeforeAnyFrame) {
  bed->AddCard("c0");
  bed->AddCard("c1");
  Write("TandixConfiguration.ini", "[GUID]\nPrpCard0=c0\nPrpCard1=any\nPrpCard2=c1\n");
  // An operator's files whose names look like temporary files of the
  // sequence files read at start-up.
  const char* operatorFiles[] = {".TandixSequenceNr0.ini.backup", ".TandixSequenceNr1.ini.old123",
                                 ".TandixSequenceNr1.ini.Ab3xYz"};
  for (const char* name : operatorFiles) Write(name, "mine\n");
  FrameCapture peer(bed->peer(), "pc0");
  auto sender = Start("3");
  const auto result = sender->Wait(kHangLimit);
  EXPECT_EQ(result.exitStatus, 0);
  const std::string& out = result.out;
  const std::string walk = "pcapGUID:rpcap://c0\nsGUID[index]:c0\ncmpGUID[index]:c0\n"
                           "pcapGUID:rpcap://c1\nsGUID[index]:c1\ncmpGUID[index]:c1\n"
                           "pcapGUID:rpcap://any\nsGUID[index]:any\ncmpGUID[index]:any\n"
                           "Invalid Selection (Try another device)\n";
  ASSERT_GE(out.size(), walk.size()) << out;
  EXPECT_EQ(out.substr(out.size() - walk.size()), walk);
  EXPECT_NE(out.find("iniGUID[index]:any\n"), std::string::npos);
  EXPECT_EQ(out.find("TandixSequenceNr2"), std::string::npos);  // card 2 never read
  EXPECT_TRUE(peer.Collect(1, 300ms).empty());
  EXPECT_FALSE(Exists("TandixSequenceNr0.ini"));
  EXPECT_FALSE(Exists("TandixSequenceNr1.ini"));
  for (const char* name : operatorFiles) EXPECT_EQ(Read(name), "mine\n") << name;
}

TEST_F(BeaconCastTest, BraceTokensSelectDevicesAndEverythingElseFallsBackToTheFirst) {
  bed->AddCard("w{G-7}");
  bed->AddCard("n{g1{z");
  const std::string guids[] = {"G-7}", "g1", "{G-7}", "g-7}", "G-7"};
  std::string config = "[GUID]\n";
  for (int card = 0; card < 5; ++card) {
    config += "PrpCard" + std::to_string(card) + "=" + guids[card] + "\n";
    Write("TandixSequenceNr" + std::to_string(card) + ".ini", Seq(100 * card));
  }
  Write("TandixConfiguration.ini", config);
  FrameCapture onW(bed->peer(), "pw{G-7}");
  FrameCapture onN(bed->peer(), "pn{g1{z");
  auto sender = Start("5");
  const auto fromW = onW.Collect(4, kHangLimit);
  const auto fromN = onN.Collect(1, kHangLimit);
  sender->Stop(SIGTERM);
  std::vector<unsigned> w, n;
  for (const auto& f : fromW) w.push_back(FrameSequence(f.bytes));
  for (const auto& f : fromN) n.push_back(FrameSequence(f.bytes));
  // w{G-7} is first in the list: cards 0, 2, 3 and 4 go out there.
  EXPECT_EQ(w, (std::vector<unsigned>{1, 201, 301, 401}));
  EXPECT_EQ(n, (std::vector<unsigned>{101}));
  // Falling back means walking the whole list first.
  const std::string out = sender->Output();
  EXPECT_NE(out.find("iniGUID[index]:G-7\n"), std::string::npos);
  EXPECT_NE(out.find("pcapGUID:rpcap://n{g1{z\nsGUID[index]:g1\ncmpGUID[index]:g1\n"), std::string::npos);
}

TEST_F(BeaconCastTest, TheAdapterIsTheOneNamedExactlyAsTheInterface) {
  bed->AddCard("e1");
  bed->AddCard("e10");
  Write("TandixConfiguration.ini", "[GUID]\nPrpCard0=e10\n");
  FrameCapture peer(bed->peer(), "pe10");
  auto sender = Start("1");
  const auto frames = peer.Collect(1, kHangLimit);
  sender->Stop(SIGTERM);
  ASSERT_EQ(frames.size(), 1u);
  const auto mac = bed->MacOf("e10");
  for (size_t offset : {6, 20, 28}) {
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), frames[0].bytes.begin() + static_cast<long>(offset))) << offset;
  }
}

TEST_F(BeaconCastTest, FramesCarryTheSteppedNumberAndTheFilesKeepIt) {
  for (const char* card : {"c0", "c1", "c2", "c3"}) bed->AddCard(card);
  Write("TandixConfiguration.ini",
        "[GUID]\nPrpCard0=c0\nPrpCard1=c1\nPrpCard2=c2\nPrpCard3=c3\n[Mode]\nPrpCard1=hsr\n");
  Write("TandixSequenceNr0.ini", "; kept\n[Before]\na=1\n[SequenceNr]\nSeqNr=41\nOther=x\n[After]\nb=2\n");
  Write("TandixSequenceNr1.ini", Seq(65534));
  Write("TandixSequenceNr2.ini", Seq(65535));
  Write("TandixSequenceNr3.ini", Seq(-1));
  std::vector<std::unique_ptr<FrameCapture>> peers;
  for (const char* peer : {"pc0", "pc1", "pc2", "pc3"}) peers.push_back(std::make_unique<FrameCapture>(bed->peer(), peer));
  auto sender = Start("4");

  // The first pass; then the files as each card's first step left them.
  std::vector<CapturedFrame> first;
  for (auto& peer : peers) {
    auto got = peer->Collect(1, kHangLimit);
    ASSERT_EQ(got.size(), 1u);
    first.push_back(got[0]);
  }
  // The next pass begins 2 s after this one ended, so the files hold still
  // long enough to be looked at.
  EXPECT_TRUE(Eventually([&] {
    return Read("TandixSequenceNr1.ini") == Seq(0) && Read("TandixSequenceNr2.ini") == Seq(65536) &&
           Read("TandixSequenceNr3.ini") == Seq(0);
  })) << Read("TandixSequenceNr1.ini") << Read("TandixSequenceNr2.ini") << Read("TandixSequenceNr3.ini");

  std::vector<std::vector<CapturedFrame>> later;
  for (auto& peer : peers) later.push_back(peer->Collect(2, kHangLimit));
  const std::string kept0 = "; kept\n[Before]\na=1\n[SequenceNr]\nSeqNr=44\nOther=x\n[After]\nb=2\n";
  EXPECT_TRUE(Eventually([&] {  // the last card's write-back
    return Read("TandixSequenceNr0.ini") == kept0 && Read("TandixSequenceNr1.ini") == Seq(2) &&
           Read("TandixSequenceNr2.ini") == Seq(65538) && Read("TandixSequenceNr3.ini") == Seq(2);
  }));
  sender->Stop(SIGTERM);

  EXPECT_EQ(first[0].bytes, testing_support::ExpectedPrpFrame(bed->MacOf("c0"), 0x00, 0x2A));

  const std::vector<unsigned> sequences[] = {{42, 43, 44}, {65535, 1, 2}, {0, 1, 2}, {0, 1, 2}};
  for (size_t card = 0; card < 4; ++card) {
    ASSERT_EQ(later[card].size(), 2u) << card;
    const CapturedFrame* frames[] = {&first[card], &later[card][0], &later[card][1]};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(FrameSequence(frames[i]->bytes), sequences[card][i]) << "card " << card << " frame " << i;
      EXPECT_EQ(frames[i]->bytes[18], card == 1 ? 0x17 : 0x14);
      EXPECT_EQ(frames[i]->bytes.size(), 60u);
    }
    // The pause of 2 s lies between a card's frames; how much longer the
    // pass takes depends on the machine (the benchmarks report it).
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_GT(frames[i]->time - frames[i - 1]->time, 1.95) << "card " << card;
    }
  }
  EXPECT_EQ(Read("TandixSequenceNr0.ini"), kept0);
  EXPECT_EQ(Read("TandixSequenceNr1.ini"), Seq(2));
  EXPECT_EQ(Read("TandixSequenceNr2.ini"), Seq(65538));
  EXPECT_EQ(Read("TandixSequenceNr3.ini"), Seq(2));
}

// Sequence files as operators' editors and tools leave them, through the
// real store: each card goes on from its number and its file keeps every
// byte but the digits. Of the files without a number, only the one that
// exists is said on standard error; its card and the one without a file
// start from 0.
TEST_F(BeaconCastTest, EveryFormOfSequenceFileGoesOnFromItsNumber) {
  bed->AddCard("c0");
  const std::vector<ini_forms::Form> forms = ini_forms::Forms();
  const size_t letters = forms.size(), missing = forms.size() + 1, cards = forms.size() + 2;
  const auto name = [](size_t card) { return "TandixSequenceNr" + std::to_string(card) + ".ini"; };
  std::string config = "[GUID]\n";
  for (size_t card = 0; card < cards; ++card) config += "PrpCard" + std::to_string(card) + "=c0\n";
  Write("TandixConfiguration.ini", config);
  for (size_t card = 0; card < forms.size(); ++card) {
    Write(name(card), ini_forms::SequenceFile(forms[card], 1000 * (card + 1)));
  }
  Write(name(letters), "[SequenceNr]\nSeqNr=abc\n");
  FrameCapture peer(bed->peer(), "pc0");
  auto sender = Start(std::to_string(cards));
  auto frames = peer.Collect(cards, kHangLimit);
  ASSERT_EQ(frames.size(), cards);
  EXPECT_TRUE(Eventually([&] { return Exists(name(missing)); }));  // the first pass's last write-back
  const auto result = sender->Stop(SIGTERM);
  // The frames of later passes, where the machine was slow enough for any;
  // the card that sent last may have been stopped before its write-back.
  for (auto& frame : peer.Collect(100 * cards, 500ms)) frames.push_back(std::move(frame));
  const size_t interrupted = (frames.size() - 1) % cards;
  const auto stored = [&](size_t card, long long sent, const std::function<std::string(long long)>& file) {
    const std::string now = Read(name(card));
    EXPECT_EQ(now, card == interrupted && now == file(sent - 1) ? file(sent - 1) : file(sent));
  };
  for (size_t card = 0; card < cards; ++card) {
    const long long base = card < forms.size() ? 1000 * (static_cast<long long>(card) + 1) : 0;
    const long long sent = base + static_cast<long long>((frames.size() - card + cards - 1) / cards);
    EXPECT_EQ(FrameSequence(frames[card].bytes), base + 1) << card;
    if (card < forms.size()) {
      SCOPED_TRACE(forms[card].name);
      stored(card, sent, [&](long long n) { return ini_forms::SequenceFile(forms[card], n); });
    } else {
      stored(card, sent, [](long long n) { return "[SequenceNr]\nSeqNr=" + std::to_string(n) + "\n"; });
    }
  }
  EXPECT_EQ(result.err, "BeaconCast: " + dir + "/" + name(letters) + ": SeqNr holds no number: \"abc\"; card " +
                            std::to_string(letters) + " starts from 0\n");
}

TEST_F(BeaconCastTest, OnlyCardsBeforeTheFirstUnknownModeSend) {
  for (const char* card : {"c0", "c1", "c2"}) bed->AddCard(card);
  Write("TandixConfiguration.ini",
        "[GUID]\nPrpCard0=c0\nPrpCard1=c1\nPrpCard2=c2\n[Mode]\nPrpCard0=prp\nPrpCard1=PRP\nPrpCard2=hsr\n");
  Write("TandixSequenceNr1.ini", Seq(5));
  Write("TandixSequenceNr2.ini", Seq(9));
  FrameCapture p0(bed->peer(), "pc0"), p1(bed->peer(), "pc1"), p2(bed->peer(), "pc2");
  auto sender = Start("3");
  EXPECT_EQ(p0.Collect(2, kHangLimit).size(), 2u);
  EXPECT_TRUE(p1.Collect(1, 100ms).empty());
  EXPECT_TRUE(p2.Collect(1, 100ms).empty());
  EXPECT_TRUE(Eventually([&] { return Read("TandixSequenceNr0.ini") == Seq(2); }));
  sender->Stop(SIGTERM);
  EXPECT_EQ(Read("TandixSequenceNr1.ini"), Seq(5));
  EXPECT_EQ(Read("TandixSequenceNr2.ini"), Seq(9));
}

TEST_F(BeaconCastTest, ARemovedDeviceIsReportedOnceAndSendsAgainWhenBack) {
  bed->AddCard("c0");
  bed->AddCard("c1");
  Write("TandixConfiguration.ini", "[GUID]\nPrpCard0=c0\nPrpCard1=c1\n");
  auto capture = std::make_unique<FrameCapture>(bed->peer(), "pc0");
  FrameCapture other(bed->peer(), "pc1");
  auto sender = Start("2");
  ASSERT_EQ(capture->Collect(1, kHangLimit).size(), 1u);
  capture.reset();
  bed->Ip("link del c0");
  // Three passes without the device: one line, and card 1 keeps sending.
  EXPECT_EQ(other.Collect(4, kHangLimit).size(), 4u);
  const std::string out = sender->Output();
  const std::string line = "Cannot open rpcap://c0: ";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  EXPECT_TRUE(sender->Running());

  bed->AddCard("c0");
  FrameCapture back(bed->peer(), "pc0");
  const auto frames = back.Collect(1, kHangLimit);
  ASSERT_EQ(frames.size(), 1u);
  const int sent = static_cast<int>(FrameSequence(frames[0].bytes));
  EXPECT_TRUE(Eventually([&] { return Read("TandixSequenceNr0.ini") == Seq(sent); })) << sent;
  sender->Stop(SIGTERM);
  // The number went on while the device was away.
  EXPECT_GE(sent, 5);
}

// "BeaconCast 2 | head -c 10", or a service whose log stream went away: the
// start-up trace and a later "Cannot open" line go into a pipe nobody reads
// any more. They are lost; the sender goes on sending and storing.
TEST_F(BeaconCastTest, WithoutAReaderOnStandardOutputTheSenderGoesOn) {
  bed->AddCard("c0");
  bed->AddCard("c1");
  Write("TandixConfiguration.ini", "[GUID]\nPrpCard0=c0\nPrpCard1=c1\n");
  Write("TandixSequenceNr1.ini", Seq(41));
  auto onC0 = std::make_unique<FrameCapture>(bed->peer(), "pc0");
  FrameCapture onC1(bed->peer(), "pc1");
  auto sender = Start("2", true);
  ASSERT_EQ(onC0->Collect(1, kHangLimit).size(), 1u);
  onC0.reset();
  bed->Ip("link del c0");  // the next pass has a line to write
  const auto frames = onC1.Collect(3, kHangLimit);
  EXPECT_TRUE(Eventually([&] { return Read("TandixSequenceNr1.ini") == Seq(44); }));  // card 1's write-back
  EXPECT_TRUE(sender->Running());
  const auto result = sender->Stop(SIGTERM);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.err, "");
  std::vector<unsigned> numbers;
  for (const auto& frame : frames) numbers.push_back(FrameSequence(frame.bytes));
  EXPECT_EQ(numbers, (std::vector<unsigned>{42, 43, 44}));
  EXPECT_EQ(Read("TandixSequenceNr1.ini"), Seq(44));
  EXPECT_EQ(Read("TandixSequenceNr0.ini"), Seq(3));
}

// The sender's own stops write their line into the pipe nobody reads, and
// still end with status 0.
TEST_F(BeaconCastTest, EveryStopWithoutAReaderOnStandardOutputExitsZero) {
  bed->AddCard("c0");
  Write("TandixConfiguration.ini", "[GUID]\nPrpCard0=any\n");  // a device without adapter
  const std::vector<std::string> arguments[] = {{}, {"2147483648"}, {"-1"}, {"1"}};
  for (const auto& args : arguments) {
    std::vector<std::string> argv = {BinaryPath("BeaconCast")};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testing_support::RunProcess(argv, InBed(true));
    EXPECT_EQ(result.signal, 0) << testing::PrintToString(args);
    EXPECT_EQ(result.exitStatus, 0) << testing::PrintToString(args);
  }
  EXPECT_FALSE(Exists("TandixSequenceNr0.ini"));
}

// Two senders in one directory (a manual run beside the service): the
// second stops at start-up, before any frame and before its trace, with one
// line on standard error and exit status 3; the first sends on, its file
// whole, no other line touched.
TEST_F(BeaconCastTest, ASecondSenderOfTheSameSequenceFileIsRefused) {
  bed->AddCard("c0");
  Write("TandixConfiguration.ini", "[GUID]\nPrpCard0=c0\n");
  const std::string station = "[Station]\nName=Substation-North\n";
  Write("TandixSequenceNr0.ini", station + Seq(41));
  FrameCapture peer(bed->peer(), "pc0");
  auto first = Start("1");
  ASSERT_EQ(peer.Collect(1, kHangLimit).size(), 1u);

  for (const char* count : {"1", "2"}) {
    const auto second = testing_support::RunProcess({BinaryPath("BeaconCast"), count}, InBed());
    EXPECT_EQ(second.exitStatus, 3) << count;
    EXPECT_EQ(second.out, "") << count;
    EXPECT_EQ(second.err, "BeaconCast: another BeaconCast keeps " + dir +
                              "/TandixSequenceNr0.ini; this one stops (exit status 3)\n")
        << count;
  }
  const auto frames = peer.Collect(2, kHangLimit);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(FrameSequence(frames[0].bytes), 43u);
  EXPECT_EQ(FrameSequence(frames[1].bytes), 44u);
  // 44 stored, or a later number when the refused starts took the test
  // longer than a pause; the station line kept either way.
  EXPECT_TRUE(Eventually([&] {
    const std::string file = Read("TandixSequenceNr0.ini");
    int n = 0;
    return file.rfind(station, 0) == 0 && sscanf(file.c_str() + station.size(), "[SequenceNr]\nSeqNr=%d\n", &n) == 1 &&
           n >= 44 && file == station + Seq(n);
  })) << Read("TandixSequenceNr0.ini");
  first->Stop(SIGTERM);
  EXPECT_FALSE(Exists("TandixSequenceNr1.ini"));
}

// On a file system without locks (here: the kernel refuses the sender every
// lock) the sender runs all the same and says so once, on standard error,
// with the file and the reason; its frames and its file go on.
TEST_F(BeaconCastTest, WithoutLocksTheSenderSaysSoAndSends) {
  if (testing_support::RunProcess({BinaryPath("without_locks"), "/bin/true"}).exitStatus == 77) {
    GTEST_SKIP() << "without_locks has no filter for this architecture";
  }
  bed->AddCard("c0");
  Write("TandixConfiguration.ini", "[GUID]\nPrpCard0=c0\n");
  Write("TandixSequenceNr0.ini", Seq(41));
  FrameCapture peer(bed->peer(), "pc0");
  Process sender({BinaryPath("without_locks"), BinaryPath("BeaconCast"), "1"}, InBed());
  const auto frames = peer.Collect(2, kHangLimit);
  ASSERT_EQ(frames.size(), 2u) << sender.Output();
  EXPECT_EQ(FrameSequence(frames[0].bytes), 42u);
  EXPECT_EQ(FrameSequence(frames[1].bytes), 43u);
  EXPECT_TRUE(Eventually([&] {
    int n = 0;
    return sscanf(Read("TandixSequenceNr0.ini").c_str(), "[SequenceNr]\nSeqNr=%d\n", &n) == 1 && n >= 43;
  })) << Read("TandixSequenceNr0.ini");
  const auto result = sender.Stop(SIGTERM);
  EXPECT_EQ(result.err, "BeaconCast: cannot lock " + dir +
                            "/TandixSequenceNr0.ini (No locks available); sending all the same, but a second "
                            "BeaconCast might not be kept out of it\n");
}

}  // namespace
