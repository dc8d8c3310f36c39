// SPDX-License-Identifier: Apache-2.0
// What the sender tells the service manager: readiness, the start-up stop,
// the status line and the watchdog, seen through the recording platform.
#include "sender/service_notify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/sender/fake_platform.h"

namespace {

using namespace std::chrono_literals;
using sender::CardState;
using sender::StartUpResult;
using sender_testing::CapturedConsole;
using sender_testing::CyclePlatform;
using sender_testing::StopCycle;

constexpr wchar_t kConfig[] = L"/beacon/TandixConfiguration.ini";

bool Has(const std::string& state, const std::string& line) {
  return ("\n" + state + "\n").find("\n" + line + "\n") != std::string::npos;
}

// A machine with three devices: c0 and c1 have adapters (c1's gateway
// answers ARP), c2 has none.
class ServiceNotifyTest : public ::testing::Test {
 protected:
  ServiceNotifyTest() {
    fake.devices = {{"rpcap://c0"}, {"rpcap://c1"}, {"rpcap://c2"}};
    fake.adapters = {{"c0", {0x02, 0, 0, 0, 0, 0xC0}, "198.18.2.2", "0.0.0.0"},
                     {"c1", {0x02, 0, 0, 0, 0, 0xC1}, "198.18.1.2", "198.18.1.1"}};
    fake.arpTable[htonl(0xC6120101)] = {0x02, 0, 0, 0, 0, 0x01};
  }
  StartUpResult StartUp(std::vector<const char*> args) {
    args.insert(args.begin(), "BeaconCast");
    return sender::StartUp(static_cast<int>(args.size()), args.data(), fake, out.console(), state);
  }
  std::vector<sender_testing::FakePlatform::Notification> With(const std::string& line) {
    std::vector<sender_testing::FakePlatform::Notification> found;
    for (const auto& n : fake.notifications) {
      if (Has(n.state, line)) found.push_back(n);
    }
    return found;
  }
  size_t CallIndex(const std::string& call, size_t nth = 0) {
    for (size_t i = 0; i < fake.calls.size(); ++i) {
      if (fake.calls[i] == call && nth-- == 0) return i;
    }
    return SIZE_MAX;
  }

  CyclePlatform fake;
  CapturedConsole out;
  sender::Sender state;
};

TEST_F(ServiceNotifyTest, ReadyOnceAfterTheLastCardIsBoundAndBeforeTheFirstFrame) {
  fake.files[kConfig] = "[GUID]\nPrpCard0=c0\nPrpCard1=c1\n";
  ASSERT_EQ(StartUp({"2"}), StartUpResult::kRun);
  const size_t startUpCalls = fake.calls.size();
  fake.passesLeft = 2;
  EXPECT_THROW(sender::RunTransmitCycle(state.cards, fake, out.console()), StopCycle);

  const auto ready = With("READY=1");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].after, startUpCalls);  // after card 1's ARP, the last call of its binding
  EXPECT_EQ(fake.calls[startUpCalls - 1], "arp");
  EXPECT_EQ(fake.calls[startUpCalls], "open rpcap://c0");  // the first frame
  EXPECT_TRUE(Has(ready[0].state, "STATUS=2 cards bound; sending")) << ready[0].state;

  // Each card's binding asks for time of its own before it begins, so a long
  // start-up that makes progress never meets the start timeout.
  const auto extend = With("EXTEND_TIMEOUT_USEC=30000000");
  ASSERT_EQ(extend.size(), 2u);
  for (size_t card = 0; card < 2; ++card) {
    EXPECT_EQ(extend[card].after, CallIndex("list devices", card)) << card;
    EXPECT_TRUE(Has(extend[card].state, "STATUS=Binding card " + std::to_string(card) + " of 2"));
  }
  // The trace is the same as without a service manager.
  EXPECT_EQ(out.text().find("READY"), std::string::npos);
  EXPECT_EQ(out.text().find("STATUS"), std::string::npos);
}

TEST_F(ServiceNotifyTest, AStartUpStopIsNeverReadyAndSaysWhy) {
  const struct {
    std::vector<const char*> args;
    std::string config;
    bool listingFails;
    std::string status;
  } cases[] = {
      {{"3"}, "[GUID]\nPrpCard0=c0\nPrpCard1=c2\n", false,
       "STATUS=Stopped: Invalid Selection (Try another device): card 1 (PrpCard1=c2) has no network adapter "
       "behind its device rpcap://c2"},
      {{"1"}, "", true, "STATUS=Stopped: Invalid Selection (Try another device): card 0 (PrpCard0=Null) has no "
                        "capture device"},
      {{}, "", false, "STATUS=Stopped: no card count given"},
      {{"-3"}, "", false, "STATUS=Stopped: the card count cannot be negative: -3"},
  };
  for (const auto& c : cases) {
    fake.notifications.clear();
    fake.files[kConfig] = c.config;
    fake.listingFails = c.listingFails;
    state = sender::Sender();
    EXPECT_EQ(StartUp(c.args), StartUpResult::kStop) << c.status;
    EXPECT_TRUE(With("READY=1").empty()) << c.status;
    ASSERT_FALSE(fake.notifications.empty()) << c.status;
    EXPECT_EQ(fake.notifications.back().state, c.status);
  }
}

TEST_F(ServiceNotifyTest, ZeroCardsAreReadyAtOnce) {
  ASSERT_EQ(StartUp({"0"}), StartUpResult::kRun);
  ASSERT_EQ(fake.notifications.size(), 1u);
  EXPECT_EQ(fake.notifications[0].state, "READY=1\nSTATUS=0 cards bound; sending");
}

// Cards bound by hand for the cycle, each send taking `stepTime` on the
// fake clock and the pause its 2000 ms.
class CycleNotifyTest : public ServiceNotifyTest {
 protected:
  struct TimedPlatform : CyclePlatform {
    std::chrono::microseconds stepTime{0};
    int SendPacket(platform::CaptureHandle* handle, const uint8_t* data, size_t length) override {
      clock += stepTime;
      return CyclePlatform::SendPacket(handle, data, length);
    }
  };
  void AddCards(size_t count, const std::vector<std::wstring>& modes = {}) {
    for (size_t i = 0; i < count; ++i) devices.push_back({"rpcap://c" + std::to_string(i)});
    for (size_t i = 0; i < count; ++i) {
      CardState card;
      card.index = static_cast<int32_t>(i);
      card.iniMode = i < modes.size() ? modes[i] : L"prp";
      card.szSequenceNr = L"/b/TandixSequenceNr" + std::to_wstring(i) + L".ini";
      card.pcapDevice = &devices[i];
      cards.push_back(card);
    }
  }
  // The status line of every pass, from the notifications.
  std::vector<std::string> Statuses() {
    std::vector<std::string> statuses;
    for (const auto& n : timed.notifications) {
      if (const size_t at = n.state.find("STATUS="); at != std::string::npos) statuses.push_back(n.state.substr(at + 7));
    }
    return statuses;
  }

  TimedPlatform timed;
  platform::CaptureDeviceList devices;
  std::vector<CardState> cards;
};

TEST_F(CycleNotifyTest, EveryPassUpdatesTheStatusLineWithWhatFails) {
  devices.reserve(3);
  AddCards(3);
  timed.stepTime = 1500us;
  timed.passesLeft = 3;
  timed.afterPass = [&] {
    if (timed.passesLeft == 3) {  // after pass 1: card 0 loses its device, no file can be written
      timed.unopenable["rpcap://c0"] = "c0: No such device exists";
      timed.writesFail = true;
      timed.writeErrno = EACCES;
    } else {  // after pass 2: all is well again
      timed.unopenable.clear();
      timed.writesFail = false;
    }
  };
  EXPECT_THROW(sender::RunTransmitCycle(cards, timed, out.console()), StopCycle);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{
                            "3 of 3 cards sending; pass 1 took 4.5 ms",
                            "2 of 3 cards sending; pass 2 took 3.0 ms; "
                            "card 0: cannot open rpcap://c0: c0: No such device exists; "
                            "card 0: cannot write /b/TandixSequenceNr0.ini: Permission denied; "
                            "card 1: cannot write /b/TandixSequenceNr1.ini: Permission denied; "
                            "card 2: cannot write /b/TandixSequenceNr2.ini: Permission denied",
                            "3 of 3 cards sending; pass 3 took 4.5 ms",
                        }));
  // The console shows each failure once: the device, and each file that
  // cannot be written.
  EXPECT_EQ(out.text(), "Cannot open rpcap://c0: c0: No such device exists\n"
                        "Cannot write /b/TandixSequenceNr0.ini: Permission denied\n"
                        "Cannot write /b/TandixSequenceNr1.ini: Permission denied\n"
                        "Cannot write /b/TandixSequenceNr2.ini: Permission denied\n");
}

TEST_F(CycleNotifyTest, TheStatusLineStaysOneBoundedLine) {
  const struct {
    std::string what;
    std::vector<std::wstring> modes;
    std::string openError;  // for every card
    std::string expected;   // the start of the status line
    bool bounded;
  } cases[] = {
      {"a mode that ends the pass", {L"prp", L"PRP", L"hsr"}, "",
       "1 of 3 cards sending; pass 1 took 0.0 ms; card 1: mode \"PRP\" is neither prp nor hsr; no card from here "
       "on sends", false},
      {"more problems than are shown", {}, "gone",
       "0 of 6 cards sending; pass 1 took 0.0 ms; card 0: cannot open rpcap://c0: gone; card 1: cannot open "
       "rpcap://c1: gone; card 2: cannot open rpcap://c2: gone; card 3: cannot open rpcap://c3: gone; and 2 more",
       false},
      {"line breaks and bytes that are not UTF-8", {L"prp"}, "bad\nREADY=1\r\xff",
       "0 of 1 cards sending; pass 1 took 0.0 ms; card 0: cannot open rpcap://c0: bad READY=1 ?", false},
      {"a very long error text", {L"prp"}, std::string(5000, 'x') + "\xc3\xa9",
       "0 of 1 cards sending; pass 1 took 0.0 ms; card 0: cannot open rpcap://c0: xxx", true},
  };
  for (const auto& c : cases) {
    cards.clear();
    devices.clear();
    devices.reserve(6);
    timed = TimedPlatform();
    AddCards(c.modes.empty() ? 6 : c.modes.size(), c.modes);
    if (!c.openError.empty()) {
      for (const auto& d : devices) timed.unopenable[d.name] = c.openError;
    }
    timed.passesLeft = 1;
    EXPECT_THROW(sender::RunTransmitCycle(cards, timed, out.console()), StopCycle);
    const auto statuses = Statuses();
    ASSERT_EQ(statuses.size(), 1u) << c.what;
    const std::string& status = statuses[0];
    EXPECT_EQ(status.find('\n'), std::string::npos) << c.what;
    if (c.bounded) {
      EXPECT_EQ(status.compare(0, c.expected.size(), c.expected), 0) << c.what << ": " << status;
      EXPECT_LE(status.size(), 1024u) << c.what;
      EXPECT_EQ(status.substr(status.size() - 3), "...") << c.what;
    } else {
      EXPECT_EQ(status, c.expected) << c.what;
    }
  }
}

TEST_F(CycleNotifyTest, TheWatchdogIsFedEveryPassAndWithinALongOne) {
  // A quick pass: one ping, at its end, with the status line.
  devices.reserve(8);
  AddCards(8);
  timed.passesLeft = 3;
  timed.afterPass = [&] { timed.clock += 2000ms; };
  EXPECT_THROW(sender::RunTransmitCycle(cards, timed, out.console()), StopCycle);
  size_t pings = 0;
  for (const auto& n : timed.notifications) pings += Has(n.state, "WATCHDOG=1") ? 1 : 0;
  EXPECT_EQ(pings, 3u);
  for (const auto& n : timed.notifications) {
    EXPECT_TRUE(Has(n.state, "WATCHDOG=1")) << n.state;
    EXPECT_EQ(timed.calls[n.after], "pause 2000") << "a pass's ping comes right before its pause";
  }

  // A slow pass (8 steps of 400 ms): pings within it as well, so that no two
  // are further apart than the pause, the ping interval and one step.
  timed = TimedPlatform();
  timed.stepTime = 400ms;
  timed.passesLeft = 3;
  timed.afterPass = [&] { timed.clock += 2000ms; };
  EXPECT_THROW(sender::RunTransmitCycle(cards, timed, out.console()), StopCycle);
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const auto& n : timed.notifications) {
    if (Has(n.state, "WATCHDOG=1")) times.push_back(n.when);
  }
  EXPECT_EQ(times.size(), 3u * 3u);  // after steps 3 and 6 of each 3.2 s pass, and at its end
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_LE(times[i] - times[i - 1], 2000ms + sender::kWatchdogPingInterval + 400ms) << i;
  }
}

}  // namespace
