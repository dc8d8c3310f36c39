// SPDX-License-Identifier: Apache-2.0
#include "sender/transmit_cycle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "sender/supervision_frame.h"
#include "tests/sender/fake_platform.h"
#include "tests/support/frame_capture.h"

namespace {

using sender::CardState;
using sender::RunTransmitPass;
using sender_testing::CapturedConsole;
using sender_testing::CyclePlatform;
using sender_testing::FakePlatform;
using sender_testing::StopCycle;

class TransmitTest : public ::testing::Test {
 protected:
  // Registers one card with its own device list, sequence file and address, and returns the copy
  // held in `cards`.
  CardState& AddCard(const std::wstring& mode, int32_t stored, const std::string& device) {
    // Each list sits behind a unique_ptr, so `&devices->front()` stored in the card stays valid
    // when `deviceLists` grows and moves its pointers.
    auto& devices = deviceLists.emplace_back(std::make_unique<platform::CaptureDeviceList>());
    devices->push_back({device});
    CardState card;
    card.index = static_cast<int32_t>(cards.size());
    card.iniMode = mode;
    card.SequenceNr = stored;
    // One sequence file per card, named after its index: card 1 gets /b/TandixSequenceNr1.ini.
    card.szSequenceNr = L"/b/TandixSequenceNr" + std::to_wstring(card.index) + L".ini";
    card.pcapDevice = &devices->front();
    // The last address byte is the card index, so the frames from different cards differ.
    card.address.ownMac = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(card.index)};
    cards.push_back(card);
    return cards.back();
  }
  std::string File(size_t card) { return fake.files[cards[card].szSequenceNr]; }
  // The exact text expected in a sequence file, for example "[SequenceNr]\nSeqNr=42\n".
  static std::string Stored(int32_t n) { return "[SequenceNr]\nSeqNr=" + std::to_string(n) + "\n"; }

  CyclePlatform fake;
  CapturedConsole out;
  std::vector<std::unique_ptr<platform::CaptureDeviceList>> deviceLists;
  std::vector<CardState> cards;
};

// A pass handles one card completely (open, send, close, store) before the next. The stored number
// is raised before sending: 41 goes out and is stored as 42, and 0 as 1.
TEST_F(TransmitTest, EachCardStepsOpensSendsClosesThenStores) {
  AddCard(L"prp", 41, "rpcap://c0");
  AddCard(L"hsr", 0, "rpcap://c1");
  RunTransmitPass(cards, fake, out.console());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{
                            "open rpcap://c0", "send 60", "close", "write /b/TandixSequenceNr0.ini 42",
                            "open rpcap://c1", "send 60", "close", "write /b/TandixSequenceNr1.ini 1"}));
  ASSERT_EQ(fake.sent.size(), 2u);
  const auto expected = sender::BuildSupervisionFrame(sender::FrameVariant::PRP, cards[0].address.ownMac, 42);
  EXPECT_EQ(fake.sent[0].bytes, std::vector<uint8_t>(expected.begin(), expected.end()));
  // Card 1 runs in "hsr" mode, so its frame carries the HSR type byte at offset 18.
  EXPECT_EQ(fake.sent[1].bytes[18], 0x17);
  EXPECT_EQ(File(0), Stored(42));
  EXPECT_EQ(out.text(), "");
}

TEST_F(TransmitTest, SequenceNumbersFromTheStoredOneOnward) {
  const struct {
    int32_t stored;
    std::vector<unsigned> frames;  // the 16 bits on the wire
    std::vector<int32_t> files;    // the file after each frame
  } cases[] = {
      {41, {42, 43, 44}, {42, 43, 44}},
      {0, {1, 2, 3}, {1, 2, 3}},
      {65533, {65534, 65535, 1, 2}, {65534, 0, 1, 2}},
      {65535, {0, 1}, {65536, 65537}},
      {-1, {0, 1}, {0, 1}},
      {-65538, {65535, 0}, {-65537, -65536}},  // no reset below zero
      {-2, {65535, 0, 1}, {-1, 0, 1}},
      {INT32_MAX, {0, 1}, {INT32_MIN, INT32_MIN + 1}},
  };
  for (const auto& c : cases) {
    cards.clear();
    // A fresh fake for each case, so `sent` and `files` hold only this case's passes.
    fake = CyclePlatform();
    AddCard(L"prp", c.stored, "rpcap://c0");
    for (size_t pass = 0; pass < c.frames.size(); ++pass) {
      RunTransmitPass(cards, fake, out.console());
      const auto& frame = fake.sent.back().bytes;
      // Rebuilds the 16-bit wire number from offsets 16 (high) and 17 (low).
      EXPECT_EQ((frame[16] << 8) | frame[17], static_cast<int>(c.frames[pass])) << c.stored << " pass " << pass;
      EXPECT_EQ(File(0), Stored(c.files[pass])) << c.stored << " pass " << pass;
    }
  }
}

// Card 1's "PRP" selects no variant, so each pass stops there. Card 0 sends three times, and card
// 2 never sends or writes and keeps 9.
TEST_F(TransmitTest, AModeWithoutVariantEndsEveryPassAtThatCard) {
  AddCard(L"prp", 0, "rpcap://c0");
  AddCard(L"PRP", 5, "rpcap://c1");
  AddCard(L"hsr", 9, "rpcap://c2");
  for (int pass = 0; pass < 3; ++pass) RunTransmitPass(cards, fake, out.console());
  EXPECT_EQ(fake.sent.size(), 3u);
  for (const auto& sent : fake.sent) EXPECT_EQ(sent.device, "rpcap://c0");
  EXPECT_EQ(fake.files.count(cards[1].szSequenceNr), 0u);
  EXPECT_EQ(fake.files.count(cards[2].szSequenceNr), 0u);
  EXPECT_EQ(cards[2].SequenceNr, 9);
}

// Card 0 never opens, yet its number still advances and is written each pass (three passes give
// 3). It is never sent to or closed, so all three closes belong to card 1.
TEST_F(TransmitTest, ADeviceThatCannotBeOpenedIsReportedOnceAndStillCounts) {
  AddCard(L"prp", 0, "rpcap://c0");
  AddCard(L"prp", 0, "rpcap://c1");
  fake.unopenable["rpcap://c0"] = "c0: No such device exists";
  for (int pass = 0; pass < 3; ++pass) RunTransmitPass(cards, fake, out.console());
  EXPECT_EQ(out.text(), "Cannot open rpcap://c0: c0: No such device exists\n");
  EXPECT_EQ(fake.sent.size(), 3u);  // card 1 only
  for (const auto& call : fake.calls) {
    if (call.find("c0") == std::string::npos) continue;
    EXPECT_TRUE(call == "open rpcap://c0" || call.rfind("write", 0) == 0) << call;
  }
  EXPECT_EQ(File(0), Stored(3));
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "close"), 3);

  // Back again: it sends the current number; a new failure is reported anew.
  fake.unopenable.clear();
  RunTransmitPass(cards, fake, out.console());
  EXPECT_EQ(fake.sent[3].device, "rpcap://c0");
  // After the device opens again, the frame carries the number reached, 4, not a restarted one.
  EXPECT_EQ(fake.sent[3].bytes[17], 4);
  fake.unopenable["rpcap://c0"] = "c0: That device is not up";
  RunTransmitPass(cards, fake, out.console());
  RunTransmitPass(cards, fake, out.console());
  // The second cause appears once, after an open that succeeded, even over two failing passes.
  EXPECT_EQ(out.text(), "Cannot open rpcap://c0: c0: No such device exists\nCannot open rpcap://c0: c0: That device is not up\n");
}

// A file that cannot be written is said once, with its cause, and again only
// after a write-back has succeeded since; the card keeps the cause meanwhile.
TEST_F(TransmitTest, AFailedWriteIsReportedOnceAndCaughtUpByTheNextOne) {
  // Pass 1 stores 11. The two failing passes raise the number to 12 and 13 in memory, while the
  // file keeps 11.
  AddCard(L"prp", 10, "rpcap://c0");
  RunTransmitPass(cards, fake, out.console());
  fake.writesFail = true;
  fake.writeErrno = EACCES;
  RunTransmitPass(cards, fake, out.console());
  RunTransmitPass(cards, fake, out.console());
  EXPECT_EQ(File(0), Stored(11));
  EXPECT_EQ(cards[0].writeBackError, "Permission denied");
  EXPECT_EQ(out.text(), "Cannot write /b/TandixSequenceNr0.ini: Permission denied\n");
  fake.writesFail = false;
  RunTransmitPass(cards, fake, out.console());
  // The first write that works again stores the current 14, the same number sent in that pass.
  EXPECT_EQ(File(0), Stored(14));
  EXPECT_EQ(fake.sent.back().bytes[17], 14);
  EXPECT_EQ(cards[0].writeBackError, "");
  fake.writesFail = true;
  fake.writeErrno = ENOSPC;
  RunTransmitPass(cards, fake, out.console());
  RunTransmitPass(cards, fake, out.console());
  EXPECT_EQ(out.text(), "Cannot write /b/TandixSequenceNr0.ini: Permission denied\n"
                        "Cannot write /b/TandixSequenceNr0.ini: No space left on device\n");
}

TEST_F(TransmitTest, ThousandsOfPassesRunThroughTheWrap) {
  AddCard(L"hsr", 60000, "rpcap://c0");
  AddCard(L"prp", -3, "rpcap://c1");
  // Frames on the wire: ..., 65534, 65535, 1, 2, ...; card 1 first counts
  // up through 0 (frames 65534, 65535, 0, 1, ...) and wraps the same way.
  std::vector<unsigned> wire0, wire1;
  // Runs after each pass. It checks that each card sent exactly one frame, records both wire
  // numbers, and clears the fake so 140000 passes do not pile up calls.
  fake.afterPass = [&] {
    ASSERT_EQ(fake.sent.size(), 2u);
    wire0.push_back(testing_support::FrameSequence(fake.sent[0].bytes));
    wire1.push_back(testing_support::FrameSequence(fake.sent[1].bytes));
    fake.sent.clear();
    fake.calls.clear();
  };
  // The fake lets 140000 passes run and then ends the otherwise endless cycle by throwing
  // StopCycle.
  fake.passesLeft = 140000;
  EXPECT_THROW(sender::RunTransmitCycle(cards, fake, out.console()), StopCycle);
  ASSERT_EQ(wire0.size(), 140000u);
  // Checks that the first number is right, that every other step is +1 modulo 65536, and counts
  // the 65535 to 1 wraps.
  const auto check = [](const std::vector<unsigned>& wire, unsigned first, size_t wraps) {
    EXPECT_EQ(wire.front(), first);
    size_t seen = 0;
    for (size_t i = 1; i < wire.size(); ++i) {
      // Only 65535 followed by 1 counts as a wrap. 65535 followed by 0 passes the +1 modulo check,
      // as card 1 does once on its way up from -3.
      if (wire[i - 1] == 65535 && wire[i] == 1) {
        ++seen;
      } else {
        ASSERT_EQ(wire[i], (wire[i - 1] + 1) & 0xFFFF) << "frame " << i;
      }
    }
    EXPECT_EQ(seen, wraps);
  };
  // Card 0 runs 60001 to 65535 (5535 frames), then full runs of 1 to 65535, so 140000 frames wrap
  // 3 times and end at 3395.
  check(wire0, 60001, 3);
  // Card 1 sends 65534 and 65535 for -2 and -1, then 0 to 65535 and later runs of 1 to 65535,
  // which gives 2 wraps in 140000 frames.
  check(wire1, 65534, 2);
  EXPECT_EQ(File(0), Stored(cards[0].SequenceNr));
  EXPECT_EQ(File(1), Stored(cards[1].SequenceNr));
  // The final number, 3395, lies below 65535, so the stored count equals the last wire value.
  EXPECT_EQ(cards[0].SequenceNr, static_cast<int32_t>(wire0.back()));
}

// With no cards, each pass is only a 2000 ms pause.
TEST(TransmitCycle, PausesOnceAfterEveryPassAndAloneWithoutCards) {
  CyclePlatform fake;
  fake.passesLeft = 3;
  CapturedConsole out;
  std::vector<CardState> none;
  EXPECT_THROW(sender::RunTransmitCycle(none, fake, out.console()), StopCycle);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"pause 2000", "pause 2000", "pause 2000"}));

  CyclePlatform two;
  platform::CaptureDeviceList devices = {{"rpcap://c0"}};
  // Both cards share one device and one file. Only the call order is checked here.
  std::vector<CardState> cards(2);
  for (auto& card : cards) {
    card.iniMode = L"prp";
    card.pcapDevice = &devices[0];
    card.szSequenceNr = L"/b/s.ini";
  }
  two.passesLeft = 2;
  EXPECT_THROW(sender::RunTransmitCycle(cards, two, out.console()), StopCycle);
  std::vector<std::string> pauses;
  for (size_t i = 0; i < two.calls.size(); ++i) {
    if (two.calls[i].rfind("pause", 0) == 0) pauses.push_back(std::to_string(i));
  }
  // Each card makes 4 calls (open, send, close, write), so two cards fill indices 0 to 7 and the
  // pause falls at 8. The next pass fills 9 to 16 and pauses at 17.
  EXPECT_EQ(pauses, (std::vector<std::string>{"8", "17"}));
}

}  // namespace
